#pragma once
// Deterministic stand-ins for a voice in a room: a buzzy vowel-like tone in
// syllables, and white noise from a fixed seed.
#include <cmath>
#include <cstdint>
#include <vector>

namespace dynamics_test {

// Uniform white noise in [-peak, peak] from a xorshift seed.
inline std::vector<float> whiteNoise(int frames, float peak, uint32_t seed = 12345) {
    std::vector<float> x(static_cast<size_t>(frames));
    for (float& v : x) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        v = (float(seed) / 4294967296.0f * 2.0f - 1.0f) * peak;
    }
    return x;
}

// Harmonics of a 110..170 Hz glide with formant-like weights near 700 and
// 1200 Hz, in 4 Hz syllables, peak about `peak`.
inline std::vector<float> voicedSyllables(int frames, float peak, int rate = 48000) {
    std::vector<float> x(static_cast<size_t>(frames));
    double phase = 0.0;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
        phase += 2.0 * M_PI * f0 / rate;
        double s = 0.0;
        for (int h = 1; h * f0 < 4000.0; ++h) {
            const double f = h * f0;
            const double w = 1.0 / (1.0 + std::pow((f - 700.0) / 200.0, 2)) +
                             0.6 / (1.0 + std::pow((f - 1200.0) / 250.0, 2)) + 0.05;
            s += w * std::sin(h * phase);
        }
        const double syllable = std::pow(std::max(0.0, std::sin(2.0 * M_PI * 4.0 * t)), 0.5);
        x[size_t(i)] = float(0.14 * peak * s * syllable);
    }
    return x;
}

}  // namespace dynamics_test
