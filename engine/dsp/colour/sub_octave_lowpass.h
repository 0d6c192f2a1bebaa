#pragma once
// The second-order low-pass of the sub-octave nodes, with the divisor k of
// its alpha (sin w / k) left to the caller: the two nodes were tuned with
// slightly different values.
#include <cmath>

#include "engine/dsp/primitives/biquad.h"

inline void designSubOctaveLowPass(BiquadCoeffs& c, float hz, float k, float sampleRate) {
    const float w = 6.2831855f * hz / sampleRate;
    const float cw = std::cos(w), alpha = std::sin(w) / k, a0 = 1.0f + alpha;
    c.b0 = c.b2 = (1.0f - cw) / 2.0f / a0;
    c.b1 = (1.0f - cw) / a0;
    c.a1 = -2.0f * cw / a0;
    c.a2 = (1.0f - alpha) / a0;
}
