#pragma once
// fastTanh of eight lanes, for loops built as AVX2 clones: the single form's
// operations in its order, so its results bit for bit. The vectors never cross
// a call, so includers silence gcc's -Wpsabi note before their headers.
#include <cstdint>

#include "engine/dsp/primitives/eight_lanes.h"
#include "engine/dsp/primitives/fast_exp.h"
#include "engine/dsp/primitives/fast_tanh.h"

[[gnu::always_inline]] inline EightFloats tanhOfEight(EightFloats x) {
    const EightInts xBits = sameBits<EightInts>(x);
    const EightFloats a = sameBits<EightFloats>(xBits & INT32_MAX);
    // A splat, not a * 0 + 10: an infinite lane must bound to 10, not NaN.
    const EightFloats ten = {10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f};
    const EightFloats bounded = a <= 10.0f ? a : ten;
    // Quiet runs keep every lane on the series and driven ones every lane on
    // the exponential form: only a mix of the two works out both.
    const EightInts small = bounded < 0.5f;
    int smallCount = 0;
    for (int l = 0; l < 8; ++l) smallCount -= small[l];
    EightFloats t;
    if (smallCount == 8) {
        t = tanhSeries(bounded, bounded * bounded);
    } else {
        // expInRange(2 bounded), written out for eight lanes.
        const EightFloats z = 2.0f * bounded;
        const EightFloats n = (z * 1.44269504f + 12582912.0f) - 12582912.0f;
        const EightFloats r = (z - n * 0.693145752f) - n * 1.42860677e-06f;
        const EightInts scaleBits = (__builtin_convertvector(n, EightInts) + 127) << 23;
        const EightFloats e = expNearZero(r) * sameBits<EightFloats>(scaleBits);
        const EightFloats far = 1.0f - 2.0f / (e + 1.0f);
        t = smallCount == 0 ? far : (small ? tanhSeries(bounded, bounded * bounded) : far);
    }
    const EightFloats signedT = sameBits<EightFloats>(sameBits<EightInts>(t) | (xBits & INT32_MIN));
    return x != x ? x : signedT;
}
