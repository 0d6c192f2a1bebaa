#pragma once
// e^x and log2 x within a few float steps of the library's, without a call or
// a branch, for curves that run on every sample; the four- and eight-lane
// forms let a stretch of samples go four or eight at a time.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/dsp/primitives/float_lanes.h"

using IntLanes = int32_t __attribute__((vector_size(16)));
using EightIntLanes = int32_t __attribute__((vector_size(32)));

// The eight-lane forms are only inlined, never called across files, so the
// compiler's note about their calling convention without AVX does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// e^r for |r| <= ln2 / 2, by its series to r^7 (the next term is below 6e-9).
template <class T>
inline T expNearZero(T r) {
    return 1.0f +
           r * (1.0f +
                r * (0.5f + r * (1.0f / 6 + r * (1.0f / 24 + r * (1.0f / 120 + r * (1.0f / 720 + r * (1.0f / 5040)))))));
}

// The same bits read as another type of the same size.
template <class To, class From>
inline To bitCast(const From& x) {
    static_assert(sizeof(To) == sizeof(From), "a cast keeps every bit");
    To y;
    std::memcpy(&y, &x, sizeof y);
    return y;
}
inline float floatFromBits(int32_t bits) { return bitCast<float>(bits); }
inline FloatLanes floatFromBits(IntLanes bits) { return bitCast<FloatLanes>(bits); }
inline int32_t bitsOf(float x) { return bitCast<int32_t>(x); }
inline IntLanes bitsOf(FloatLanes x) { return bitCast<IntLanes>(x); }
inline int32_t toInt(float x) { return int32_t(x); }
inline IntLanes toInt(FloatLanes x) { return __builtin_convertvector(x, IntLanes); }
inline float toFloat(int32_t x) { return float(x); }
inline FloatLanes toFloat(IntLanes x) { return __builtin_convertvector(x, FloatLanes); }
inline EightFloatLanes floatFromBits(EightIntLanes bits) { return (EightFloatLanes)bits; }  // a vector cast keeps the bits
inline EightIntLanes bitsOf(EightFloatLanes x) { return (EightIntLanes)x; }
inline EightIntLanes toInt(EightFloatLanes x) { return __builtin_convertvector(x, EightIntLanes); }
inline EightFloatLanes toFloat(EightIntLanes x) { return __builtin_convertvector(x, EightFloatLanes); }

// e^x for x already within [-87, 88]: 2^n e^r, ln2 in two parts so r keeps
// its bits, and n rounded by the float magic number rather than a library call.
template <class T>
inline T expInRange(T x) {
    const T n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;
    const T r = (x - n * 0.693145752f) - n * 1.42860677e-06f;
    return expNearZero(r) * floatFromBits((toInt(n) + 127) << 23);
}

// e^x within 3e-7 of the exact value for x in [-87, 88]; outside it the
// argument is held at the nearer end.
inline float fastExp(float x) { return expInRange(x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x)); }
inline FloatLanes fastExp(FloatLanes x) {
    const FloatLanes low = {-87.0f, -87.0f, -87.0f, -87.0f}, high = {88.0f, 88.0f, 88.0f, 88.0f};
    return expInRange(x < low ? low : (x > high ? high : x));
}
inline EightFloatLanes fastExp(EightFloatLanes x) {
    const EightFloatLanes low = EightFloatLanes{} - 87.0f, high = EightFloatLanes{} + 88.0f;
    return expInRange(x < low ? low : (x > high ? high : x));
}

// log2 x within 2e-7 for a normal positive x (levels floored well above the
// denormal range): the mantissa folded onto [sqrt(1/2), sqrt(2)) and the
// series of 2 atanh((m - 1) / (m + 1)).
template <class T>
inline T fastLog2(T x) {
    const auto bits = bitsOf(x);
    const auto exponent = (bits - 0x3f3504f3) >> 23;  // 0x3f3504f3 is sqrt(1/2)
    const T m = floatFromBits(bits - exponent * (1 << 23));
    const T s = (m - 1.0f) / (m + 1.0f), s2 = s * s;
    const T ln = 2.0f * s * (1.0f + s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9)))));
    return toFloat(exponent) + ln * 1.44269504f;
}

#pragma GCC diagnostic pop
