/*
 * Turns a band's shape, frequency, gain and Q into the five numbers runBiquad needs. The frequency
 * becomes an angle per sample, the shape's formula gives six raw coefficients, and dividing them
 * by a0 removes the sixth. Nothing is kept between calls, so a design depends on its arguments
 * alone.
 */
#include "engine/dsp/eq/cookbook_biquad.h"

#include <cmath>

namespace {
constexpr float kTwoPi = 6.2831855f;  // the f32 nearest to 2 pi, as the shared designs use

struct Unnormalised {
    float b0, b1, b2, a0, a1, a2;
};

Unnormalised shelf(bool low, float A, float cw, float beta) {
    // The high shelf is the low shelf with the sign of cos w turned over, and
    // then the signs of b1 and a1.
    const float c = low ? cw : -cw;
    const float flip = low ? 1.0f : -1.0f;
    return {A * ((A + 1) - (A - 1) * c + beta),       flip * 2 * A * ((A - 1) - (A + 1) * c),
            A * ((A + 1) - (A - 1) * c - beta),       (A + 1) + (A - 1) * c + beta,
            flip * -2 * ((A - 1) + (A + 1) * c),      (A + 1) + (A - 1) * c - beta};
}

Unnormalised design(EqBandType type, float w, float gainDb, float Q) {
    const float cw = std::cos(w), sw = std::sin(w);
    // The square root of the linear gain: a bell's peak is (alpha * A) / (alpha / A) = A * A, so
    // +6 dB gives A = 1.41 and a peak of 2.0. At 0 dB A is 1 and the bell's numerator equals its
    // denominator, which passes the signal unchanged.
    const float A = std::pow(10.0f, gainDb / 40.0f);
    // Q divides here and in beta, so it must not be 0.
    const float alpha = sw / (2.0f * Q);
    const float beta = std::sqrt(A) * sw / Q;
    switch (type) {
        case EqBandType::LowShelf: return shelf(true, A, cw, beta);
        case EqBandType::HighShelf: return shelf(false, A, cw, beta);
        case EqBandType::HighPass: return {(1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
        case EqBandType::LowPass: return {(1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
        case EqBandType::Notch: return {1, -2 * cw, 1, 1 + alpha, -2 * cw, 1 - alpha};
        case EqBandType::BandPass: return {alpha, 0, -alpha, 1 + alpha, -2 * cw, 1 - alpha};
        case EqBandType::AllPass: return {1 - alpha, -2 * cw, 1 + alpha, 1 + alpha, -2 * cw, 1 - alpha};
        case EqBandType::Bell:
        default: return {1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A};
    }
}
}  // namespace

BiquadCoeffs designCookbookBiquad(EqBandType type, float frequencyHz, float gainDb, float Q, float sampleRate) {
    const Unnormalised u = design(type, frequencyHz * kTwoPi / sampleRate, gainDb, Q);
    BiquadCoeffs c;
    c.b0 = u.b0 / u.a0;
    c.b1 = u.b1 / u.a0;
    c.b2 = u.b2 / u.a0;
    c.a1 = u.a1 / u.a0;
    c.a2 = u.a2 / u.a0;
    return c;
}
