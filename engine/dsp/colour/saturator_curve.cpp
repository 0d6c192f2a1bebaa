// The shared series and bit casts instantiated for eight lanes below are
// only ever inlined into the AVX2 clone, so the compiler's note about passing
// 32-byte vectors between functions does not apply to them; it is silenced
// before the headers, where it would be reported.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/dsp/colour/saturator_curve.h"

#include <cstdint>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/fast_tanh_eight.h"

VOCARI_AVX2_CLONES void saturatorCurveRun(const float* x, float* y, int count, const SaturatorCurveParams& p,
                                          float offset) {
    int i = 0;
    if (p.curveType != 2 && p.curveType != 3) {
        const bool asymmetric = p.curveType == 1;
        // Copies, not reloads after every store through `y`, which might alias them.
        const float driveGain = p.driveGain, bias = p.bias;
        for (; i + 8 <= count; i += 8) {
            EightFloats u;
            std::memcpy(&u, x + i, sizeof u);
            u = u * driveGain + bias;
            if (asymmetric) u = u + 0.5f;
            const EightFloats shaped = tanhOfEight(u) - offset;
            std::memcpy(y + i, &shaped, sizeof shaped);
        }
    }
    for (; i < count; ++i) y[i] = saturatorCurve(x[i], p, offset);
}
