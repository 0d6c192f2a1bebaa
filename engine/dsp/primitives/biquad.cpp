/*
 * Turns a frequency, Q and sample rate into second-order filter coefficients: one helper derives
 * the angle terms, and each design puts its own numerator over the same a1 and a2.
 */
#include "engine/dsp/primitives/biquad.h"

#include <cmath>

namespace {
// The f32 nearest to 2 pi, so that the coefficients match those computed
// wholly in single precision.
constexpr float kTwoPi = 6.2831855f;

struct Angle {
    float c;
    float alpha;
    float a0;
};

// Q and sampleRate are divisors, so neither may be zero. At a quarter of the rate with Q 0.5, c is
// about 0, alpha 1 and a0 2.
Angle angleOf(float frequencyHz, float Q, float sampleRate) {
    const float w0 = frequencyHz * kTwoPi / sampleRate;
    const float alpha = std::sin(w0) / (2.0f * Q);
    return {std::cos(w0), alpha, 1.0f + alpha};
}
}  // namespace

BiquadCoeffs& designBandPassBiquad(BiquadCoeffs& out, float frequencyHz, float Q, float sampleRate) {
    const Angle a = angleOf(frequencyHz, Q, sampleRate);
    out.b0 = a.alpha / a.a0;
    out.b1 = 0.0f;
    out.b2 = -a.alpha / a.a0;
    out.a1 = -2.0f * a.c / a.a0;
    out.a2 = (1.0f - a.alpha) / a.a0;
    return out;
}

BiquadCoeffs& designHighPassBiquad(BiquadCoeffs& out, float frequencyHz, float Q, float sampleRate) {
    const Angle a = angleOf(frequencyHz, Q, sampleRate);
    // The b terms sum to zero, which cancels a constant input.
    out.b0 = (1.0f + a.c) * 0.5f / a.a0;
    out.b1 = -(1.0f + a.c) / a.a0;
    out.b2 = out.b0;
    out.a1 = -2.0f * a.c / a.a0;
    out.a2 = (1.0f - a.alpha) / a.a0;
    return out;
}

BiquadCoeffs& designLowPassBiquad(BiquadCoeffs& out, float frequencyHz, float Q, float sampleRate) {
    const Angle a = angleOf(frequencyHz, Q, sampleRate);
    // In that quarter-rate example b is 0.25, 0.5, 0.25 with a1 and a2 near 0, so a constant
    // passes at gain 1.
    out.b0 = (1.0f - a.c) * 0.5f / a.a0;
    out.b1 = (1.0f - a.c) / a.a0;
    out.b2 = out.b0;
    out.a1 = -2.0f * a.c / a.a0;
    out.a2 = (1.0f - a.alpha) / a.a0;
    return out;
}
