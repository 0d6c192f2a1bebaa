#pragma once
// Objective scores for pitch-shifted voices: the YIN fundamental, how much of
// the energy sits on the harmonics of the intended fundamental, and how much
// of the input's own harmonics leaks through. Header-only so that benchmarks
// can score reference libraries with the same ruler.
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "tests/support/pitch_estimate.h"

struct PitchQualityScore {
    double f0Hz = 0.0;              // YIN median, 0 when no frame was voiced
    double harmonicToRestDb = 0.0;  // energy near the target harmonics over all other energy
    double inputResidueDb = 0.0;    // energy near input harmonics (not target ones) over the total
};

namespace pitch_quality_detail {

inline void fftInPlace(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2.0 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Distance in bins from `bin` to the nearest multiple of `spacingBins`.
inline double binsFromHarmonic(double bin, double spacingBins) {
    const double h = std::max(1.0, std::round(bin / spacingBins));
    return std::fabs(bin - h * spacingBins);
}

}  // namespace pitch_quality_detail

// Scores x[start .. start + 16384) (shorter when x ends first). The
// Blackman-Harris window keeps its own leakage near -90 dB, so a clean voice
// scores far above what any pitch shifter reaches; a harmonic owns the bins
// within 5 of it (the window's main lobe plus a small pitch error).
inline PitchQualityScore scorePitchQuality(const std::vector<float>& x, size_t start, int sampleRate,
                                           double targetHz, double inputHz, double lowHz = 50.0,
                                           double highHz = 5000.0) {
    namespace d = pitch_quality_detail;
    constexpr size_t kLength = 16384;
    constexpr double kOwnBins = 5.0;
    PitchQualityScore score;
    if (start >= x.size()) return score;
    // The search reaches past the target, so a high note is not read an octave down.
    score.f0Hz = medianPitchHz(x, start, kLength, sampleRate, 2048, 1024, std::max(1000.0, targetHz * 1.5));
    std::vector<std::complex<double>> spectrum(kLength);
    for (size_t i = 0; i < kLength; ++i) {
        const double p = 2.0 * M_PI * double(i) / double(kLength);
        const double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        spectrum[i] = start + i < x.size() ? w * double(x[start + i]) : 0.0;
    }
    d::fftInPlace(spectrum);
    const double binHz = double(sampleRate) / double(kLength);
    const double target = targetHz / binHz, input = inputHz / binHz;
    double harmonic = 0.0, rest = 0.0, residue = 0.0;
    for (size_t k = size_t(lowHz / binHz); k <= size_t(highHz / binHz) && k < kLength / 2; ++k) {
        const double e = std::norm(spectrum[k]);
        if (d::binsFromHarmonic(double(k), target) <= kOwnBins) {
            harmonic += e;
        } else {
            rest += e;
            if (d::binsFromHarmonic(double(k), input) <= kOwnBins) residue += e;
        }
    }
    const double total = harmonic + rest + 1e-30;
    score.harmonicToRestDb = 10.0 * std::log10((harmonic + 1e-30) / (rest + 1e-30));
    score.inputResidueDb = 10.0 * std::log10((residue + 1e-30) / total);
    return score;
}
