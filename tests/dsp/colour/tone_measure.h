#pragma once
// Measuring the colour and modulation nodes' outputs: the amplitude of one
// frequency in a stretch of one channel of an interleaved buffer.
#include <cmath>
#include <cstddef>
#include <vector>

namespace colour_test {

// Amplitude of `hz` over frames [from, from + count) of channel `channel`,
// by correlation with a sine and a cosine (exact for whole cycles).
inline double amplitudeAt(const std::vector<float>& x, int channels, int channel, double hz, int from, int count,
                          int rate = 48000) {
    double re = 0.0, im = 0.0;
    for (int i = 0; i < count; ++i) {
        const double v = x[size_t(from + i) * size_t(channels) + size_t(channel)];
        const double a = 2.0 * M_PI * hz * (from + i) / rate;
        re += v * std::cos(a);
        im += v * std::sin(a);
    }
    return 2.0 * std::sqrt(re * re + im * im) / count;
}

}  // namespace colour_test
