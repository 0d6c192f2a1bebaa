// The eight-lane vectors below are only handled inside the AVX2 clone and its
// plain twin, never passed between functions, so the compiler's note about
// their calling convention does not apply; it is silenced before the headers.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/dsp/primitives/lag_autocorrelation.h"

#include <algorithm>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"

namespace {

using EightFloats = float __attribute__((vector_size(32)));
constexpr int kLanes = 8;

// Lags first .. first + Vectors x 8 - 1 at once, one lag to a lane. Every lane
// runs to the first lag's last product: past the end of its own stretch it
// reads the zero padding, and adding 0 leaves a sum exactly as it was.
template <int Vectors>
[[gnu::always_inline]] inline void lagGroup(const float* x, int n, int first, float* out) {
    EightFloats acc[Vectors] = {};
    for (int k = 0; k + first < n; ++k) {
        const float xk = x[k];
#pragma GCC unroll 8  // kept in registers, not memory
        for (int v = 0; v < Vectors; ++v) {
            EightFloats a;
            std::memcpy(&a, x + k + first + kLanes * v, sizeof a);
            acc[v] += a * xk;
        }
    }
    std::memcpy(out, acc, sizeof acc);
}

}  // namespace

VOCARI_AVX2_CLONES void autocorrelateLags(const float* x, int n, int firstLag, int lastLag, float* sums) {
    static_assert(kAutocorrelationPadding >= 8 * kLanes, "the widest group's reads stay in the padding");
    float group[8 * kLanes];
    // Eight vectors keep enough independent sums in flight to hide the adds'
    // latency; the last few lags take a narrower group.
    for (int lag = firstLag; lag <= lastLag;) {
        const int left = lastLag - lag + 1;
        int width = 8 * kLanes;
        if (left <= 2 * kLanes) {
            lagGroup<2>(x, n, lag, group), width = 2 * kLanes;
        } else if (left <= 4 * kLanes) {
            lagGroup<4>(x, n, lag, group), width = 4 * kLanes;
        } else {
            lagGroup<8>(x, n, lag, group);
        }
        const int count = std::min(width, left);
        std::copy(group, group + count, sums + (lag - firstLag));
        lag += count;
    }
}
