#pragma once
// Building blocks shared by the nodes that add voice-shaped noise: the band-pass
// of constant 0 dB peak and the envelope follower.
#include <cmath>

#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

namespace colour {

inline void designPeakBandPass(BiquadCoeffs& c, float hz, float q, float sampleRate) {
    const float w = 6.2831855f * hz / sampleRate;
    const float alpha = std::sin(w) / (2.0f * q), a0 = 1.0f + alpha;
    c.b0 = alpha / a0;
    c.b1 = 0.0f;
    c.b2 = -alpha / a0;
    c.a1 = -2.0f * std::cos(w) / a0;
    c.a2 = (1.0f - alpha) / a0;
}

// Butterworth (Q 1/sqrt 2) high-pass.
inline void designButterworthHighPass(BiquadCoeffs& c, float hz, float sampleRate) {
    const float w = 6.2831855f * hz / sampleRate;
    const float cw = std::cos(w), s = std::sin(w) / std::sqrt(2.0f), a0 = 1.0f + s;
    c.b0 = c.b2 = (1.0f + cw) / 2.0f / a0;
    c.b1 = -(1.0f + cw) / a0;
    c.a1 = -2.0f * cw / a0;
    c.a2 = (1.0f - s) / a0;
}

// The 1e-20 keeps a decaying envelope out of the denormal range.
inline float followEnvelope(float& envelope, float magnitude, float rise, float fall) {
    envelope = envelope + (magnitude - envelope) * (magnitude > envelope ? rise : fall) + 1e-20f;
    return envelope;
}

}  // namespace colour
