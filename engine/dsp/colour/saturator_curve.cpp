// The shared series and bit casts instantiated for eight lanes below are
// only ever inlined into the AVX2 clone, so the compiler's note about passing
// 32-byte vectors between functions does not apply to them; it is silenced
// before the headers, where it would be reported.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/dsp/colour/saturator_curve.h"

#include <cstdint>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/fast_exp.h"
#include "engine/dsp/primitives/fast_tanh.h"

namespace {

using EightFloats = float __attribute__((vector_size(32)));
using EightInts = int32_t __attribute__((vector_size(32)));

template <class To, class From>
[[gnu::always_inline]] inline To sameBits(const From& x) {
    static_assert(sizeof(To) == sizeof(From), "a cast keeps every bit");
    To y;
    std::memcpy(&y, &x, sizeof y);
    return y;
}

}  // namespace

VOCARI_AVX2_CLONES void saturatorCurveRun(const float* x, float* y, int count, const SaturatorCurveParams& p,
                                          float offset) {
    int i = 0;
    if (p.curveType != 2 && p.curveType != 3) {
        const bool asymmetric = p.curveType == 1;
        for (; i + 8 <= count; i += 8) {
            EightFloats u;
            std::memcpy(&u, x + i, sizeof u);
            u = u * p.driveGain + p.bias;
            if (asymmetric) u = u + 0.5f;
            // fastTanh of eight lanes: the single form's operations in its
            // order, so its results bit for bit.
            const EightInts uBits = sameBits<EightInts>(u);
            const EightFloats a = sameBits<EightFloats>(uBits & INT32_MAX);
            // A splat, not a * 0 + 10: an infinite lane must bound to 10, not NaN.
            const EightFloats ten = {10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f};
            const EightFloats bounded = a <= 10.0f ? a : ten;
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
            const EightFloats signedT = sameBits<EightFloats>(sameBits<EightInts>(t) | (uBits & INT32_MIN));
            const EightFloats shaped = (u != u ? u : signedT) - offset;
            std::memcpy(y + i, &shaped, sizeof shaped);
        }
    }
    for (; i < count; ++i) y[i] = saturatorCurve(x[i], p, offset);
}
