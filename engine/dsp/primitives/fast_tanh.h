#pragma once
// tanh within 1e-7 of the exact value (no worse than the library's float
// tanh) at a fraction of its cost, for curves that run on every sample; the
// four-lane form gives the single form's results bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/dsp/primitives/fast_exp.h"
#include "engine/dsp/primitives/float_lanes.h"

// The scalar and four-lane forms share these polynomials, so they agree bit for bit.
template <class T>
inline T tanhSeries(T bounded, T a2) {
    return bounded *
           (1.0f + a2 * (-1.0f / 3 +
                         a2 * (2.0f / 15 +
                               a2 * (-17.0f / 315 +
                                     a2 * (62.0f / 2835 +
                                           a2 * (-1382.0f / 155925 +
                                                 a2 * (21844.0f / 6081075 + a2 * (-929569.0f / 638512875.0f))))))));
}

inline float fastTanh(float x) {
    const float a = std::fabs(x);
    // From about 9.01 the float result is 1 anyway; the bound also keeps 2^n in
    // range.
    const float bounded = a <= 10.0f ? a : 10.0f;
    // Near zero the odd series to x^15 is within 5e-9 and keeps small signals'
    // relative accuracy, which 1 - 2 / (e^2a + 1) would lose to cancellation.
    const float a2 = bounded * bounded;
    const float series = tanhSeries(bounded, a2);
    const float far = 1.0f - 2.0f / (expInRange(2.0f * bounded) + 1.0f);
    const float t = bounded < 0.5f ? series : far;
    return x != x ? x : std::copysign(t, x);
}

inline FloatLanes fastTanh(FloatLanes x) {
    const IntLanes signBit = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    IntLanes xBits;
    std::memcpy(&xBits, &x, sizeof x);
    const IntLanes aBits = xBits & ~signBit;
    FloatLanes a;
    std::memcpy(&a, &aBits, sizeof a);
    const FloatLanes ten = {10.0f, 10.0f, 10.0f, 10.0f};
    const FloatLanes bounded = a <= 10.0f ? a : ten;
    // Quiet signals (feedback paths, most of a voice) keep all four lanes on
    // the series and driven ones all four on the exponential form: only a
    // mix of the two works out both.
    const IntLanes small = bounded < 0.5f;
    const bool allSmall = small[0] & small[1] & small[2] & small[3];
    const bool noneSmall = !(small[0] | small[1] | small[2] | small[3]);
    FloatLanes t;
    if (allSmall) {
        t = tanhSeries(bounded, bounded * bounded);
    } else {
        const FloatLanes far = 1.0f - 2.0f / (expInRange(2.0f * bounded) + 1.0f);
        t = noneSmall ? far : (small ? tanhSeries(bounded, bounded * bounded) : far);
    }
    IntLanes tBits;
    std::memcpy(&tBits, &t, sizeof t);
    tBits |= xBits & signBit;  // t is never negative, so this is copysign
    FloatLanes signedT;
    std::memcpy(&signedT, &tBits, sizeof signedT);
    return x != x ? x : signedT;
}

// fastTanh over a run of samples, eight at a time where the processor can,
// bit for bit the single form.
void fastTanhRun(const float* x, float* y, int count);
