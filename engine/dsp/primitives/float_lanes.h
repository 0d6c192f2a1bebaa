#pragma once
// Four floats worked on as one processor vector. Each lane's arithmetic is the
// same IEEE operation as on a single float, so vector code written in the
// scalar code's order gives the scalar results bit for bit.
#include <cstring>

using FloatLanes = float __attribute__((vector_size(16)));
// Two, one interleaved stereo frame, loaded in one move.
using TwoFloatLanes = float __attribute__((vector_size(8)));
// Eight, for loops built a second time for AVX2 (avx2_clones.h); without it
// they run as two four-lane halves, lane for lane the same arithmetic.
using EightFloatLanes = float __attribute__((vector_size(32)));

// Four frames of two channels, one vector each, stored interleaved at
// `frames`; a layout of more channels takes the first two of each frame.
inline void storeTwoChannelLanes(float* frames, FloatLanes left, FloatLanes right, int channels) {
    if (channels == 2) {
        const FloatLanes lo = __builtin_shufflevector(left, right, 0, 4, 1, 5);
        const FloatLanes hi = __builtin_shufflevector(left, right, 2, 6, 3, 7);
        std::memcpy(frames, &lo, sizeof lo);
        std::memcpy(frames + 4, &hi, sizeof hi);
        return;
    }
    for (int l = 0; l < 4; ++l) frames[l * channels] = left[l], frames[l * channels + 1] = right[l];
}
