#pragma once
// Signals and measurements shared by the modulation node tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/dsp/dynamics/block_runner.h"

namespace modulation_test {

using dynamics_test::kBlock;
using dynamics_test::kRate;
using dynamics_test::runBlocks;
using dynamics_test::tone;

// A unit impulse at `at` in every channel of an otherwise silent buffer.
inline std::vector<float> impulse(int frames, int channels, int at) {
    std::vector<float> x(size_t(frames) * size_t(channels), 0.0f);
    for (int c = 0; c < channels; ++c) x[size_t(at) * size_t(channels) + size_t(c)] = 1.0f;
    return x;
}

// Repeatable white noise in [-peak, peak), every channel its own.
inline std::vector<float> noise(int frames, int channels, float peak, uint32_t seed = 7) {
    std::vector<float> x(size_t(frames) * size_t(channels));
    for (float& v : x) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        v = (float(seed) / 4294967296.0f * 2.0f - 1.0f) * peak;
    }
    return x;
}

// The frame of the largest |sample| of one channel, from frame `from` on.
inline int loudestFrame(const std::vector<float>& x, int channels, int channel, int from = 0) {
    int best = from;
    const int frames = int(x.size()) / channels;
    for (int i = from; i < frames; ++i)
        if (std::fabs(x[size_t(i) * channels + channel]) > std::fabs(x[size_t(best) * channels + channel])) best = i;
    return best;
}

// RMS of one channel over frames [from, to).
inline double rms(const std::vector<float>& x, int channels, int channel, int from, int to) {
    double sum = 0.0;
    for (int i = from; i < to; ++i) sum += double(x[size_t(i) * channels + channel]) * x[size_t(i) * channels + channel];
    return std::sqrt(sum / std::max(to - from, 1));
}

}  // namespace modulation_test
