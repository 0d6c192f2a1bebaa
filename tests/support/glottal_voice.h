#pragma once
// A deterministic sung-note voice: the harmonics of a glottal pulse train
// (falling 12 dB an octave above its corner) shaped by vowel formant
// resonances, band-limited so that the input itself is clean to score against.
// Header-only so that benchmarks can use it too.
#include <cmath>
#include <vector>

#include "tests/support/voiced_signal.h"

// One note per entry of `notesHz`, each `noteFrames` long; the phase runs on
// across note changes so the steps do not click.
inline std::vector<float> glottalVoice(int sampleRate, int noteFrames, const std::vector<double>& notesHz,
                                       const std::vector<Formant>& formants, float level = 0.3f) {
    std::vector<float> out(notesHz.size() * size_t(noteFrames), 0.0f);
    double phase = 0.0;
    const double nyquist = 0.45 * sampleRate;
    for (size_t n = 0; n < notesHz.size(); ++n) {
        const double f0 = notesHz[n];
        std::vector<double> amplitude;
        double norm = 0.0;
        for (int h = 1; h * f0 < nyquist; ++h) {
            const double f = h * f0;
            const double glottal = 1.0 / (1.0 + (f / 150.0) * (f / 150.0));
            amplitude.push_back(glottal * (0.3 + 6.0 * formantAmplitude(f, formants)));
            norm += amplitude.back();
        }
        for (int i = 0; i < noteFrames; ++i) {
            phase += f0 / sampleRate;
            phase -= std::floor(phase);
            double s = 0.0;
            for (size_t h = 0; h < amplitude.size(); ++h) s += amplitude[h] * std::sin(2.0 * M_PI * double(h + 1) * phase);
            out[n * size_t(noteFrames) + size_t(i)] = float(level * s / std::max(norm * 0.5, 1e-9));
        }
    }
    return out;
}

// Lone sines, one note per entry of `notesHz`, each `noteFrames` long, with
// the phase running on across note changes as in glottalVoice.
inline std::vector<float> sineNotes(int sampleRate, int noteFrames, const std::vector<double>& notesHz,
                                    float level = 0.3f) {
    std::vector<float> out(notesHz.size() * size_t(noteFrames));
    double phase = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        phase += notesHz[i / size_t(noteFrames)] / sampleRate;
        phase -= std::floor(phase);
        out[i] = float(level * std::sin(2.0 * M_PI * phase));
    }
    return out;
}
