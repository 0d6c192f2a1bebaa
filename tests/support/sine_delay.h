#pragma once
// The delay of a recorded sine against its own start, for measuring how far a
// path holds audio back. Header-only so that benchmarks can use it too.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

// The delay d in frames, within one period, of x(n) = A sin(w (n - d)) where n
// counts from firstFrame. Least squares on sin and cos, so a window holding no
// whole number of periods still gives it without bias.
inline double sineDelayFrames(const std::vector<float>& x, uint64_t firstFrame, double sineHz, double sampleRate) {
    const double w = 2.0 * std::numbers::pi * sineHz / sampleRate;
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = w * double(firstFrame + i), s = std::sin(t), c = std::cos(t);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    const double periodFrames = sampleRate / sineHz;
    return std::fmod(std::atan2(-b, a) / w + 10 * periodFrames, periodFrames);
}
