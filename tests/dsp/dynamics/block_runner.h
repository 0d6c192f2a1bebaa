#pragma once
// Signals and block-by-block running shared by the dynamics node tests.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/dsp/dsp_node.h"

namespace dynamics_test {

constexpr int kRate = 48000;
constexpr int kBlock = 480;

inline float dbToAmplitude(double db) { return float(std::pow(10.0, db / 20.0)); }

// `frames` frames of `channels` interleaved channels, every channel the same
// sine (or DC when hz is 0) of the given peak.
inline std::vector<float> tone(int frames, int channels, double hz, float peak) {
    std::vector<float> x(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; ++i) {
        const float v = hz == 0.0 ? peak : float(peak * std::sin(2.0 * M_PI * hz * i / kRate));
        for (int c = 0; c < channels; ++c) x[size_t(i) * size_t(channels) + size_t(c)] = v;
    }
    return x;
}

// Runs the whole buffer through process() in blocks of `block` frames.
inline void runBlocks(DspNode& node, std::vector<float>& x, int channels, int block = kBlock, int rate = kRate) {
    const int frames = int(x.size()) / channels;
    for (int at = 0; at < frames; at += block) {
        const int n = std::min(block, frames - at);
        node.process(x.data() + size_t(at) * size_t(channels), n, channels, rate);
    }
}

inline double ratioDb(float out, float in) { return 20.0 * std::log10(std::fabs(double(out) / double(in))); }

}  // namespace dynamics_test
