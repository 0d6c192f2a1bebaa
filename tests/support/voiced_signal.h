#pragma once
// A deterministic stand-in for a voice: harmonics of a known fundamental,
// shaped by three vowel-like formant resonances, with the fundamental held
// or stepped. Header-only so that benchmarks can use it too.
#include <cmath>
#include <vector>

struct Formant {
    double frequency, bandwidth, gain;
};

// Amplitude of a harmonic at `freq` under the formant resonances.
inline double formantAmplitude(double freq, const std::vector<Formant>& formants) {
    double a = 0.0;
    for (const Formant& f : formants) {
        const double x = (freq - f.frequency) / (0.5 * f.bandwidth);
        a += f.gain / (1.0 + x * x);
    }
    return a + 0.02;
}

inline std::vector<Formant> vowelA() { return {{700, 130, 1.0}, {1220, 170, 0.5}, {2600, 250, 0.25}}; }

// f0(t) given per sample by `f0At`; the phase is integrated so steps are smooth.
template <class F0At>
std::vector<float> voicedSignal(int sampleRate, int frames, F0At f0At, const std::vector<Formant>& formants,
                                float level = 0.3f) {
    std::vector<float> out(static_cast<size_t>(frames), 0.0f);
    double phase = 0.0;
    const double nyquist = 0.45 * sampleRate;
    for (int i = 0; i < frames; ++i) {
        const double f0 = f0At(i);
        phase += f0 / sampleRate;
        phase -= std::floor(phase);
        double s = 0.0, norm = 0.0;
        for (int h = 1; h * f0 < nyquist; ++h) {
            const double a = formantAmplitude(h * f0, formants);
            s += a * std::sin(2.0 * M_PI * h * phase);
            norm += a;
        }
        out[static_cast<size_t>(i)] = float(level * s / std::max(norm * 0.5, 1e-9));
    }
    return out;
}

inline std::vector<float> sineSignal(int sampleRate, int frames, double freq, float level = 0.5f) {
    std::vector<float> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) out[static_cast<size_t>(i)] = float(level * std::sin(2.0 * M_PI * freq * i / sampleRate));
    return out;
}
