#pragma once
// The audio-EQ cookbook designs of every EqBandType, and the transposed
// direct form II step that runs them. Shared by the EQ, filter and sidechain
// EQ nodes; callers limit the frequency and Q they pass.
#include "engine/dsp/eq/eq_band_type.h"
#include "engine/dsp/primitives/biquad.h"

// Coefficients divided by a0. gainDb matters to the bell and the shelves only.
BiquadCoeffs designCookbookBiquad(EqBandType type, float frequencyHz, float gainDb, float Q, float sampleRate);

// One sample through a biquad whose two state words belong to one channel.
// No denormal offset: the EQ family's states decay to exact zeros on their own
// under the flush-to-zero the mix thread sets, and an offset would bias
// bit-exact silence.
inline float runBiquad(const BiquadCoeffs& c, float x, float& z1, float& z2) {
    const float y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
}
