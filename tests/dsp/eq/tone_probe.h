#pragma once
// Measuring the tone nodes: sines through a node in 480-frame blocks and the
// level of a known frequency in what comes out.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/dsp/dsp_node.h"

namespace tone_probe {

constexpr int kRate = 48000;
constexpr int kBlock = 480;

// `frames` of a sine, every channel alike, interleaved.
inline std::vector<float> sine(double hz, int frames, int channels = 1, float level = 0.5f, int rate = kRate) {
    std::vector<float> x(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            x[size_t(i) * size_t(channels) + size_t(c)] = float(level * std::sin(2.0 * M_PI * hz * i / rate));
    return x;
}

// Runs an interleaved signal through the node's process() in 480-frame blocks.
inline void runBlocks(DspNode& node, std::vector<float>& x, int channels, int rate = kRate) {
    const int frames = int(x.size()) / channels;
    for (int at = 0; at < frames; at += kBlock) {
        const int n = std::min(kBlock, frames - at);
        node.process(x.data() + size_t(at) * size_t(channels), n, channels, rate);
    }
}

// Amplitude of `hz` in channel `channel` over frames [from, to): a least-squares
// fit of a sine and a cosine, exact for any window length.
inline double amplitudeAt(const std::vector<float>& x, int channels, int channel, double hz, int from, int to,
                          int rate = kRate) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (int i = from; i < to; ++i) {
        const double s = std::sin(2.0 * M_PI * hz * i / rate), c = std::cos(2.0 * M_PI * hz * i / rate);
        const double v = x[size_t(i) * size_t(channels) + size_t(channel)];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += v * s;
        xc += v * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    return std::hypot(a, b);
}

// The node's gain in dB at `hz` on channel 0, measured over the last quarter
// of a half-second sine after the node has settled.
inline double gainDbAt(DspNode& node, double hz, int channels = 1, int rate = kRate) {
    const int frames = rate / 2;
    std::vector<float> x = sine(hz, frames, channels, 0.5f, rate);
    runBlocks(node, x, channels, rate);
    return 20.0 * std::log10(amplitudeAt(x, channels, 0, hz, frames * 3 / 4, frames, rate) / 0.5);
}

}  // namespace tone_probe
