// The eight-lane vectors below are only handled inside the AVX2 clone and its
// plain twin, never passed between functions, so the compiler's note about
// their calling convention does not apply; it is silenced before the headers.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstdint>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/fast_tanh.h"
#include "engine/dsp/primitives/fast_tanh_eight.h"

VOCARI_AVX2_CLONES void fastTanhRun(const float* x, float* y, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        EightFloats v;
        std::memcpy(&v, x + i, sizeof v);
        v = tanhOfEight(v);
        std::memcpy(y + i, &v, sizeof v);
    }
    for (; i < count; ++i) y[i] = fastTanh(x[i]);
}
