#include "engine/dsp/primitives/polyphase_kernel.h"
// The resampler spends nearly all its time here.
#pragma GCC optimize("O3")
// The four-double vectors never cross a call: every helper is inlined, so the
// note about their calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstring>

// Clang does not carry a target pragma into the frame loop's lambdas, so the
// wide kernels are built by GCC only; other compilers run the plain loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOCARI_POLYPHASE_WIDE 1
#include <immintrin.h>
#endif

namespace {

#include "engine/dsp/primitives/polyphase_frame_loop.inc"

typedef double Doubles4 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));

inline __attribute__((always_inline)) Doubles4 loadDoubles(const double* p) {
    Doubles4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) Doubles4 loadWidened(const float* p) {
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, Doubles4);
}

inline __attribute__((always_inline)) double across(Doubles4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

inline __attribute__((always_inline)) void writeFrame(float* out, double left, double right, bool stereo) {
    out[0] = float(left);
    if (stereo) out[1] = float(right);
}

// Four taps a step, two sums per side so consecutive adds do not wait on
// each other; the row is made as it is used and serves both sides.
struct GenericDot {
    uint32_t taps;
    inline __attribute__((always_inline)) void operator()(const float* lower, const float* upper, double g,
                                                          const double* left, const double* right, float* out,
                                                          bool stereo) const {
        const Doubles4 gs{g, g, g, g};
        Doubles4 l0{}, l1{}, r0{}, r1{};
        uint32_t k = 0;
        for (; k + 8 <= taps; k += 8) {
            const Doubles4 a0 = loadWidened(lower + k), b0 = loadWidened(upper + k);
            const Doubles4 a1 = loadWidened(lower + k + 4), b1 = loadWidened(upper + k + 4);
            const Doubles4 c0 = a0 + (b0 - a0) * gs, c1 = a1 + (b1 - a1) * gs;
            l0 += c0 * loadDoubles(left + k);
            r0 += c0 * loadDoubles(right + k);
            l1 += c1 * loadDoubles(left + k + 4);
            r1 += c1 * loadDoubles(right + k + 4);
        }
        for (; k + 4 <= taps; k += 4) {
            const Doubles4 a = loadWidened(lower + k), b = loadWidened(upper + k);
            const Doubles4 c = a + (b - a) * gs;
            l0 += c * loadDoubles(left + k);
            r0 += c * loadDoubles(right + k);
        }
        double sl = across(l0 + l1), sr = across(r0 + r1);
        for (; k < taps; ++k) {
            const double a = lower[k];
            const double c = a + (double(upper[k]) - a) * g;
            sl += c * left[k];
            sr += c * right[k];
        }
        writeFrame(out, sl, sr, stereo);
    }
};

}  // namespace

uint32_t polyphaseRunBaseline(PolyphaseRun& run) { return runFrames(run, GenericDot{run.taps}); }

#if defined(VOCARI_POLYPHASE_WIDE)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace wide {

#include "engine/dsp/primitives/polyphase_frame_loop.inc"

// Written with the AVX intrinsics: widening four floats to four doubles is
// one instruction here, where the generic vectors above take three.
struct WideDot {
    uint32_t taps;
    inline __attribute__((always_inline)) void operator()(const float* lower, const float* upper, double fraction,
                                                          const double* left, const double* right, float* out,
                                                          bool stereo) const {
        const __m256d g = _mm256_set1_pd(fraction);
        // Four sums a side: an FMA's result is ready only a few cycles later, and
        // with fewer chains the adds would wait on each other rather than on the
        // processor's FMA units.
        __m256d l[4], r[4];
        for (int j = 0; j < 4; ++j) l[j] = r[j] = _mm256_setzero_pd();
        uint32_t k = 0;
        for (; k + 16 <= taps; k += 16) {
            for (int j = 0; j < 4; ++j) {
                const uint32_t at = k + 4 * uint32_t(j);
                const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(lower + at));
                const __m256d c = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(upper + at)), a), g, a);
                l[j] = _mm256_fmadd_pd(c, _mm256_loadu_pd(left + at), l[j]);
                r[j] = _mm256_fmadd_pd(c, _mm256_loadu_pd(right + at), r[j]);
            }
        }
        for (int j = 0; k + 4 <= taps; k += 4, ++j) {
            const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(lower + k));
            const __m256d c = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(upper + k)), a), g, a);
            l[j] = _mm256_fmadd_pd(c, _mm256_loadu_pd(left + k), l[j]);
            r[j] = _mm256_fmadd_pd(c, _mm256_loadu_pd(right + k), r[j]);
        }
        const __m256d ls = _mm256_add_pd(_mm256_add_pd(l[0], l[1]), _mm256_add_pd(l[2], l[3]));
        const __m256d rs = _mm256_add_pd(_mm256_add_pd(r[0], r[1]), _mm256_add_pd(r[2], r[3]));
        // Both sides reduced together: (l0 + l1, r0 + r1, l2 + l3, r2 + r3), then the halves.
        const __m256d pairs = _mm256_hadd_pd(ls, rs);
        __m128d sums = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
        for (; k < taps; ++k) {
            const double a = lower[k];
            const double c = a + (double(upper[k]) - a) * fraction;
            sums = _mm_add_pd(sums, _mm_set_pd(c * right[k], c * left[k]));
        }
        writeFrame(out, _mm_cvtsd_f64(sums), _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums)), stereo);
    }
};

}  // namespace wide

uint32_t polyphaseRunWide(PolyphaseRun& run) { return wide::runFrames(run, wide::WideDot{run.taps}); }
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl")
namespace avx512 {

#include "engine/dsp/primitives/polyphase_frame_loop.inc"

// Eight doubles a vector: half the instructions of the AVX2 kernel for the
// same products. The row's last taps (134 is not a multiple of 8) are read
// under a mask rather than one at a time.
struct Avx512Dot {
    uint32_t taps;
    inline __attribute__((always_inline)) void operator()(
        const float* lower, const float* upper, double fraction, const double* left, const double* right, float* out,
        bool stereo) const {
        const __m512d g = _mm512_set1_pd(fraction);
        __m512d l0 = _mm512_setzero_pd(), l1 = _mm512_setzero_pd(), r0 = _mm512_setzero_pd(),
                r1 = _mm512_setzero_pd();
        uint32_t k = 0;
        for (; k + 16 <= taps; k += 16) {
            const __m512d a0 = _mm512_cvtps_pd(_mm256_loadu_ps(lower + k));
            const __m512d a1 = _mm512_cvtps_pd(_mm256_loadu_ps(lower + k + 8));
            const __m512d c0 = _mm512_fmadd_pd(_mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(upper + k)), a0), g, a0);
            const __m512d c1 =
                _mm512_fmadd_pd(_mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(upper + k + 8)), a1), g, a1);
            l0 = _mm512_fmadd_pd(c0, _mm512_loadu_pd(left + k), l0);
            r0 = _mm512_fmadd_pd(c0, _mm512_loadu_pd(right + k), r0);
            l1 = _mm512_fmadd_pd(c1, _mm512_loadu_pd(left + k + 8), l1);
            r1 = _mm512_fmadd_pd(c1, _mm512_loadu_pd(right + k + 8), r1);
        }
        for (; k < taps; k += 8) {
            const __mmask8 m = taps - k >= 8 ? __mmask8(0xFF) : __mmask8((1u << (taps - k)) - 1);
            const __m512d a = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, lower + k));
            const __m512d c =
                _mm512_fmadd_pd(_mm512_sub_pd(_mm512_cvtps_pd(_mm256_maskz_loadu_ps(m, upper + k)), a), g, a);
            l0 = _mm512_fmadd_pd(c, _mm512_maskz_loadu_pd(m, left + k), l0);
            r0 = _mm512_fmadd_pd(c, _mm512_maskz_loadu_pd(m, right + k), r0);
        }
        const __m512d ls = _mm512_add_pd(l0, l1), rs = _mm512_add_pd(r0, r1);
        // Both sides reduced together, a halving at a time, down to (left, right).
        const __m512d pairs = _mm512_add_pd(_mm512_unpacklo_pd(ls, rs), _mm512_unpackhi_pd(ls, rs));
        const __m256d quarter =
            _mm256_add_pd(_mm512_castpd512_pd256(pairs), _mm512_extractf64x4_pd(pairs, 1));
        const __m128d sums = _mm_add_pd(_mm256_castpd256_pd128(quarter), _mm256_extractf128_pd(quarter, 1));
        if (stereo) {
            _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(sums));
        } else {
            out[0] = float(_mm_cvtsd_f64(sums));
        }
    }
};

}  // namespace avx512

uint32_t polyphaseRunAvx512(PolyphaseRun& run) { return avx512::runFrames(run, avx512::Avx512Dot{run.taps}); }
#pragma GCC pop_options

#else
uint32_t polyphaseRunWide(PolyphaseRun& run) { return polyphaseRunBaseline(run); }
uint32_t polyphaseRunAvx512(PolyphaseRun& run) { return polyphaseRunBaseline(run); }
#endif

bool avx512KernelAvailable() {
#if defined(VOCARI_POLYPHASE_WIDE)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

bool wideKernelAvailable() {
#if defined(VOCARI_POLYPHASE_WIDE)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

PolyphaseRunFn fastestPolyphaseRun() {
    if (avx512KernelAvailable()) return polyphaseRunAvx512;
    return wideKernelAvailable() ? polyphaseRunWide : polyphaseRunBaseline;
}
