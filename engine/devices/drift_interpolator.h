#pragma once
// Stretches or shrinks interleaved stereo audio by a step close to 1 (input
// frames per output frame) with a four-point spline, keeping its last four
// input frames between calls so blocks join without a seam. The resampled
// captures and the shared render outputs run their audio through one each.
// Real-time: no allocation.
#include <cstdint>

struct DriftInterpolator {
    float history[8] = {};  // L0..L3, then R0..R3; output lies between frames 1 and 2
    double phase = 0.0;     // position between history frames 1 and 2
    uint32_t inputIndex = 0;
    bool primed = false;
};

// Writes up to outputCapacity frames to output and sets produced; returns the
// input frames consumed. Input past the returned index was not used and must
// be offered again. An unprimed interpolator needs 3 input frames to start.
uint32_t driftInterpolate(DriftInterpolator& state, const float* input, int32_t inputFrames, float* output,
                          int32_t outputCapacity, double step, uint32_t& produced) noexcept;

// Forgets the history and phase (after a skip or a new stream).
void resetDriftInterpolator(DriftInterpolator& state) noexcept;
