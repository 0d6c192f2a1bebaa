#pragma once
// tanh within 1e-7 of the exact value (no worse than the library's float
// tanh) at a fraction of its cost, for curves that run on every sample; the
// four-lane form gives the single form's results bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>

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

template <class T>
inline T expNearZero(T r) {
    return 1.0f +
           r * (1.0f +
                r * (0.5f + r * (1.0f / 6 + r * (1.0f / 24 + r * (1.0f / 120 + r * (1.0f / 720 + r * (1.0f / 5040)))))));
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
    // e^2a as 2^n e^r with |r| <= ln2 / 2: ln2 in two parts so r keeps its bits,
    // and n rounded by the float magic number rather than a library call.
    const float y = 2.0f * bounded;
    const float n = (y * 1.44269504f + 12582912.0f) - 12582912.0f;
    const float r = (y - n * 0.693145752f) - n * 1.42860677e-06f;
    const float er = expNearZero(r);
    const int32_t bits = (int32_t(n) + 127) << 23;
    float twoToN;
    std::memcpy(&twoToN, &bits, sizeof twoToN);
    const float far = 1.0f - 2.0f / (er * twoToN + 1.0f);
    const float t = bounded < 0.5f ? series : far;
    return x != x ? x : std::copysign(t, x);
}

inline FloatLanes fastTanh(FloatLanes x) {
    using IntLanes = int32_t __attribute__((vector_size(16)));
    const IntLanes signBit = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    IntLanes xBits;
    std::memcpy(&xBits, &x, sizeof x);
    const IntLanes aBits = xBits & ~signBit;
    FloatLanes a;
    std::memcpy(&a, &aBits, sizeof a);
    const FloatLanes ten = {10.0f, 10.0f, 10.0f, 10.0f};
    const FloatLanes bounded = a <= 10.0f ? a : ten;
    const FloatLanes a2 = bounded * bounded;
    const FloatLanes series = tanhSeries(bounded, a2);
    const FloatLanes y = 2.0f * bounded;
    const FloatLanes n = (y * 1.44269504f + 12582912.0f) - 12582912.0f;
    const FloatLanes r = (y - n * 0.693145752f) - n * 1.42860677e-06f;
    const FloatLanes er = expNearZero(r);
    const IntLanes bits = (__builtin_convertvector(n, IntLanes) + 127) << 23;
    FloatLanes twoToN;
    std::memcpy(&twoToN, &bits, sizeof twoToN);
    const FloatLanes far = 1.0f - 2.0f / (er * twoToN + 1.0f);
    const FloatLanes t = bounded < 0.5f ? series : far;
    IntLanes tBits;
    std::memcpy(&tBits, &t, sizeof t);
    tBits |= xBits & signBit;  // t is never negative, so this is copysign
    FloatLanes signedT;
    std::memcpy(&signedT, &tBits, sizeof signedT);
    return x != x ? x : signedT;
}
