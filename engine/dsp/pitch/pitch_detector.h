#pragma once
// The fundamental tracker shared by the autotune and harmonizer nodes: a YIN
// period estimate on a 1600-sample frame of the node's input ring, and a
// median-of-five rule that replaces single outliers (octave jumps, stray
// harmonics). The callers own the frame and scratch, so nothing allocates.
#include <array>

namespace pitch_detector {
constexpr int kFrameLength = 1600;
constexpr int kWindow = 800;
constexpr int kMinLag = 48;
constexpr int kMaxLag = 800;
constexpr float kThreshold = 0.12f;
constexpr int kHop = 256;
}  // namespace pitch_detector

// The five newest raw estimates in Hz, newest first.
struct PitchHistory {
    std::array<float, 5> raw{};
};

// Period in samples of frame x (at least maxLag + window samples long);
// `confidence` gets 1 minus the normalised difference at that period.
float estimatePitchYin(const float* x, int window, int minLag, int maxLag, float threshold, float* scratch,
                       float& confidence);

// The tracked fundamental after a new raw estimate f (Hz), given the previous
// tracked value (0 when nothing was tracked, which refills the history).
float smoothPitchMedian5(float f, PitchHistory& history, float previous);

// Copies the kFrameLength samples of `ring` that end `offset` samples before
// its write position into `frame`, oldest first; returns their rms.
float assemblePitchFrame(const float* ring, int ringLength, int writePos, int offset, float* frame);
