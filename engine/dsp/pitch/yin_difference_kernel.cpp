#include "engine/dsp/pitch/yin_difference_kernel.h"
// Twice per node every 256 samples: the pitch nodes' largest cost after the stretchers.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's AVX-512 lane moves start from an undefined register, which it then
// reports as read uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "engine/dsp/primitives/float_lanes.h"

namespace {

FloatLanes loadLanes(const float* p) {
    FloatLanes v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Eight running sums (two vectors) keep the adder busy: a single running sum
// is several times slower.
float squaredDifference(const float* a, const float* b, int n) {
    FloatLanes s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const FloatLanes d0 = loadLanes(a + j) - loadLanes(b + j);
        const FloatLanes d1 = loadLanes(a + j + 4) - loadLanes(b + j + 4);
        s0 += d0 * d0;
        s1 += d1 * d1;
    }
    const FloatLanes s = s0 + s1;
    float sum = (s[0] + s[1]) + (s[2] + s[3]);
    for (; j < n; ++j) {
        const float d = a[j] - b[j];
        sum += d * d;
    }
    return sum;
}

}  // namespace

void yinDifferenceBaseline(const float* newest, int window, int maxLag, float* out) {
    for (int tau = 1; tau <= maxLag; ++tau) out[tau - 1] = squaredDifference(newest, newest - tau, window);
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

__attribute__((target("avx2,fma"))) inline float across8(__m256 v) {
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}

// The window's last samples past the vectors, one at a time. Kept out of
// line so that both wide forms round them alike.
__attribute__((target("avx2,fma"), noinline)) float addTail(float sum, const float* a, const float* b, int from,
                                                             int to) {
    for (int j = from; j < to; ++j) {
        const float d = a[j] - b[j];
        sum += d * d;
    }
    return sum;
}

}  // namespace

// Four lags at a time share each load of the window's own samples, and each
// lag keeps two sums so consecutive FMAs do not wait on each other.
__attribute__((target("avx2,fma"))) void yinDifferenceWide(const float* newest, int window, int maxLag,
                                                            float* out) {
    const int vectorEnd = window & ~15;
    int tau = 1;
    for (; tau + 3 <= maxLag; tau += 4) {
        __m256 s[4][2];
        for (auto& lag : s) lag[0] = lag[1] = _mm256_setzero_ps();
        for (int j = 0; j < vectorEnd; j += 16) {
            const __m256 a0 = _mm256_loadu_ps(newest + j), a1 = _mm256_loadu_ps(newest + j + 8);
            for (int l = 0; l < 4; ++l) {
                const float* b = newest - (tau + l) + j;
                const __m256 d0 = _mm256_sub_ps(a0, _mm256_loadu_ps(b));
                const __m256 d1 = _mm256_sub_ps(a1, _mm256_loadu_ps(b + 8));
                s[l][0] = _mm256_fmadd_ps(d0, d0, s[l][0]);
                s[l][1] = _mm256_fmadd_ps(d1, d1, s[l][1]);
            }
        }
        for (int l = 0; l < 4; ++l) {
            const float sum = across8(_mm256_add_ps(s[l][0], s[l][1]));
            out[tau + l - 1] = addTail(sum, newest, newest - (tau + l), vectorEnd, window);
        }
    }
    for (; tau <= maxLag; ++tau) out[tau - 1] = squaredDifference(newest, newest - tau, window);
}

namespace {

// Lags tau..tau+Lags-1 as yinDifferenceWide sums them: one 16-lane register
// per lag holds what its two 8-lane sums hold, lane for lane, and the halves
// are added as those two are, so the results are the same bit for bit.
template <int Lags>
__attribute__((target("avx512f,avx2,fma"))) inline void lagGroup512(const float* newest, int window, int tau,
                                                                     float* out) {
    const int vectorEnd = window & ~15;
    __m512 s[Lags];
    for (auto& lag : s) lag = _mm512_setzero_ps();
    for (int j = 0; j < vectorEnd; j += 16) {
        const __m512 a = _mm512_loadu_ps(newest + j);
        for (int l = 0; l < Lags; ++l) {
            const __m512 d = _mm512_sub_ps(a, _mm512_loadu_ps(newest - (tau + l) + j));
            s[l] = _mm512_fmadd_ps(d, d, s[l]);
        }
    }
    for (int l = 0; l < Lags; ++l) {
        const __m256 low = _mm512_castps512_ps256(s[l]);
        const __m256 high = _mm512_castps512_ps256(_mm512_shuffle_f32x4(s[l], s[l], _MM_SHUFFLE(3, 2, 3, 2)));
        const float sum = across8(_mm256_add_ps(low, high));
        out[tau + l - 1] = addTail(sum, newest, newest - (tau + l), vectorEnd, window);
    }
}

}  // namespace

// Eight lags share each load of the window's own samples: half the loads and
// instructions of the AVX2 form per lag, with the same sums.
__attribute__((target("avx512f,avx2,fma"))) void yinDifferenceWide512(const float* newest, int window, int maxLag,
                                                                       float* out) {
    const int grouped = maxLag & ~3;  // the lags the AVX2 form takes four at a time
    int tau = 1;
    for (; tau + 7 <= grouped; tau += 8) lagGroup512<8>(newest, window, tau, out);
    for (; tau + 3 <= grouped; tau += 4) lagGroup512<4>(newest, window, tau, out);
    for (; tau <= maxLag; ++tau) out[tau - 1] = squaredDifference(newest, newest - tau, window);
}
#else
void yinDifferenceWide(const float* newest, int window, int maxLag, float* out) {
    yinDifferenceBaseline(newest, window, maxLag, out);
}
void yinDifferenceWide512(const float* newest, int window, int maxLag, float* out) {
    yinDifferenceBaseline(newest, window, maxLag, out);
}
#endif

bool yinWideKernelAvailable() {
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool yinWide512KernelAvailable() {
#if defined(__x86_64__) && defined(__GNUC__)
    return yinWideKernelAvailable() && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

YinDifferenceFn fastestYinDifference() {
    static const YinDifferenceFn chosen = yinWide512KernelAvailable() ? yinDifferenceWide512
                                          : yinWideKernelAvailable()  ? yinDifferenceWide
                                                                      : yinDifferenceBaseline;
    return chosen;
}
