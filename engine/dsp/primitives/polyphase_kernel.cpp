#include "engine/dsp/primitives/polyphase_kernel.h"
// The four-double vectors never cross a call: every helper is inlined, so the
// note about their calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__GNUC__) && !defined(__clang__)
// The resampler spends nearly all its time here.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif
// GCC 12's AVX-512 headers start their undefined vectors as copies of themselves.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

// The wide kernels name their processor on each function rather than with a
// region pragma, which Clang does not honour, so both compilers build them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOCARI_POLYPHASE_WIDE 1
#include <immintrin.h>
#endif

namespace {

#define VOCARI_KERNEL_TARGET
#include "engine/dsp/primitives/polyphase_frame_loop.inc"
#undef VOCARI_KERNEL_TARGET

typedef double Doubles4 __attribute__((vector_size(32)));

inline __attribute__((always_inline)) Doubles4 loadDoubles(const double* p) {
    Doubles4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) double across(Doubles4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

inline __attribute__((always_inline)) void writeFrame(float* out, double left, double right, bool stereo) {
    out[0] = float(left);
    if (stereo) out[1] = float(right);
}

// Four taps a step, two sums per side so consecutive adds do not wait on
// each other; the row is made as it is used and serves both sides. Rows are
// padded to whole vectors with zero taps.
struct GenericDot {
    uint32_t stride;
    inline __attribute__((always_inline)) void operator()(const FrameAt& frame, const double* leftHistory,
                                                          const double* rightHistory, float* out, bool stereo) const {
        const double* lower = frame.lower;
        const double* upper = lower + stride;
        const double* left = leftHistory + frame.first;
        const double* right = rightHistory + frame.first;
        const double g = frame.fraction;
        const Doubles4 gs{g, g, g, g};
        Doubles4 l0{}, l1{}, r0{}, r1{};
        for (uint32_t k = 0; k < stride; k += 8) {
            const Doubles4 a0 = loadDoubles(lower + k), b0 = loadDoubles(upper + k);
            const Doubles4 a1 = loadDoubles(lower + k + 4), b1 = loadDoubles(upper + k + 4);
            const Doubles4 c0 = a0 + (b0 - a0) * gs, c1 = a1 + (b1 - a1) * gs;
            l0 += c0 * loadDoubles(left + k);
            r0 += c0 * loadDoubles(right + k);
            l1 += c1 * loadDoubles(left + k + 4);
            r1 += c1 * loadDoubles(right + k + 4);
        }
        writeFrame(out, across(l0 + l1), across(r0 + r1), stereo);
    }
};

// The plain processor has too few registers to run four frames' sums at once.
struct GenericQuad {
    GenericDot dot;
    inline __attribute__((always_inline)) void operator()(const FrameAt* frames, const double* left,
                                                          const double* right, float* out) const {
        for (int m = 0; m < 4; ++m) dot(frames[m], left, right, out + 2 * m, true);
    }
};

}  // namespace

uint32_t polyphaseRunBaseline(PolyphaseRun& run) {
    const GenericDot dot{run.stride};
    return runFrames(run, GenericQuad{dot}, dot);
}

#if defined(VOCARI_POLYPHASE_WIDE)
#define VOCARI_KERNEL_TARGET __attribute__((target("avx2,fma")))
namespace wide {

#include "engine/dsp/primitives/polyphase_frame_loop.inc"

// Four taps of one frame: the row between its two phases applied to both sides.
VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) void accumulate4(const double* lower, const double* upper,
                                                                           __m256d g, const double* left,
                                                                           const double* right, __m256d& l,
                                                                           __m256d& r) {
    const __m256d a = _mm256_load_pd(lower);
    const __m256d c = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_load_pd(upper), a), g, a);
    l = _mm256_fmadd_pd(c, _mm256_loadu_pd(left), l);
    r = _mm256_fmadd_pd(c, _mm256_loadu_pd(right), r);
}

// Two frames' sums, (l0, r0) and (l1, r1), reduced to (L0, R0, L1, R1).
VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) __m256d reducePair(__m256d l0, __m256d r0, __m256d l1,
                                                                             __m256d r1) {
    const __m256d first = _mm256_hadd_pd(l0, r0), second = _mm256_hadd_pd(l1, r1);
    return _mm256_add_pd(_mm256_permute2f128_pd(first, second, 0x20), _mm256_permute2f128_pd(first, second, 0x31));
}

struct WideDot {
    uint32_t stride;
    VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) void operator()(const FrameAt& frame,
                                                                              const double* leftHistory,
                                                                              const double* rightHistory, float* out,
                                                                              bool stereo) const {
        const __m256d g = _mm256_set1_pd(frame.fraction);
        const double* lower = frame.lower;
        const double* left = leftHistory + frame.first;
        const double* right = rightHistory + frame.first;
        // Two sums a side: an FMA's result is ready only a few cycles later.
        __m256d l0 = _mm256_setzero_pd(), l1 = l0, r0 = l0, r1 = l0;
        for (uint32_t k = 0; k < stride; k += 8) {
            accumulate4(lower + k, lower + stride + k, g, left + k, right + k, l0, r0);
            accumulate4(lower + k + 4, lower + stride + k + 4, g, left + k + 4, right + k + 4, l1, r1);
        }
        const __m256d sums = reducePair(_mm256_add_pd(l0, l1), _mm256_add_pd(r0, r1), _mm256_setzero_pd(),
                                        _mm256_setzero_pd());
        const __m128d pair = _mm256_castpd256_pd128(sums);
        writeFrame(out, _mm_cvtsd_f64(pair), _mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair)), stereo);
    }
};

// Four consecutive frames whose rows lie within a few phases of each other,
// as they are while the ratio stays near 1 (see the AVX-512 form below):
// each row is loaded once for the four. The history is read per frame: with
// sixteen registers, shuffling it into the four windows costs more than the
// loads it saves.
template <int J1, int J2, int J3>
struct WideSharedRows {
    static constexpr int J[4] = {0, J1, J2, J3};
    static constexpr int kRows = J3 + 2;

    VOCARI_KERNEL_TARGET static inline __attribute__((always_inline)) void group(const double* rows, uint32_t stride,
                                                                                uint32_t k, const __m256d* g,
                                                                                const double* left,
                                                                                const double* right, __m256d* l,
                                                                                __m256d* r) {
        __m256d row[kRows];
        for (int j = 0; j < kRows; ++j) row[j] = _mm256_load_pd(rows + size_t(j) * stride + k);
        __m256d steps[kRows - 1];
        for (int j = 0; j + 1 < kRows; ++j) steps[j] = _mm256_sub_pd(row[j + 1], row[j]);
        for (int m = 0; m < 4; ++m) {
            const __m256d c = _mm256_fmadd_pd(steps[J[m]], g[m], row[J[m]]);
            l[m] = _mm256_fmadd_pd(c, _mm256_loadu_pd(left + m + k), l[m]);
            r[m] = _mm256_fmadd_pd(c, _mm256_loadu_pd(right + m + k), r[m]);
        }
    }

    VOCARI_KERNEL_TARGET static inline __attribute__((always_inline)) void run(const double* rows, uint32_t stride,
                                                                              const __m256d* g, const double* left,
                                                                              const double* right, float* out) {
        __m256d l[4], r[4];
        for (int m = 0; m < 4; ++m) l[m] = r[m] = _mm256_setzero_pd();
        for (uint32_t k = 0; k < stride; k += 4) group(rows, stride, k, g, left, right, l, r);
        _mm_storeu_ps(out, _mm256_cvtpd_ps(reducePair(l[0], r[0], l[1], r[1])));
        _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(reducePair(l[2], r[2], l[3], r[3])));
    }
};

struct WideQuad {
    uint32_t stride;
    VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) void operator()(const FrameAt* frames,
                                                                              const double* leftHistory,
                                                                              const double* rightHistory,
                                                                              float* out) const {
        __m256d l[4], r[4], g[4];
        const double* lower[4];
        const double *left[4], *right[4];
        for (int m = 0; m < 4; ++m) {
            l[m] = r[m] = _mm256_setzero_pd();
            g[m] = _mm256_set1_pd(frames[m].fraction);
            lower[m] = frames[m].lower;
            left[m] = leftHistory + frames[m].first;
            right[m] = rightHistory + frames[m].first;
        }
        const std::ptrdiff_t t = std::ptrdiff_t(stride);
        const std::ptrdiff_t j1 = (lower[1] - lower[0]) / t, j2 = (lower[2] - lower[0]) / t,
                             j3 = (lower[3] - lower[0]) / t;
        const bool consecutive = frames[1].index == frames[0].index + 1 && frames[2].index == frames[0].index + 2 &&
                                 frames[3].index == frames[0].index + 3;
        // Rows three apart would need more registers than the processor has.
        if (consecutive && j1 >= 0 && j1 <= j2 && j2 <= j3 && j3 <= 1) {
            switch (j1 + 2 * j2 + 4 * j3) {
                case 0: return WideSharedRows<0, 0, 0>::run(lower[0], stride, g, left[0], right[0], out);
                case 4: return WideSharedRows<0, 0, 1>::run(lower[0], stride, g, left[0], right[0], out);
                case 6: return WideSharedRows<0, 1, 1>::run(lower[0], stride, g, left[0], right[0], out);
                case 7: return WideSharedRows<1, 1, 1>::run(lower[0], stride, g, left[0], right[0], out);
            }
        }
        for (uint32_t k = 0; k < stride; k += 4)
            for (int m = 0; m < 4; ++m)
                accumulate4(lower[m] + k, lower[m] + stride + k, g[m], left[m] + k, right[m] + k, l[m], r[m]);
        _mm_storeu_ps(out, _mm256_cvtpd_ps(reducePair(l[0], r[0], l[1], r[1])));
        _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(reducePair(l[2], r[2], l[3], r[3])));
    }
};

VOCARI_KERNEL_TARGET uint32_t run(PolyphaseRun& run) {
    return runFrames(run, WideQuad{run.stride}, WideDot{run.stride});
}

}  // namespace wide
#undef VOCARI_KERNEL_TARGET

uint32_t polyphaseRunWide(PolyphaseRun& run) { return wide::run(run); }

#define VOCARI_KERNEL_TARGET __attribute__((target("avx2,fma,avx512f,avx512vl")))
namespace avx512 {

#include "engine/dsp/primitives/polyphase_frame_loop.inc"

// Eight taps of one frame: the row between its two phases applied to both
// sides, eight doubles a vector (half the instructions of the AVX2 kernel).
VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) void accumulate8(const double* lower, const double* upper,
                                                                           __m512d g, const double* left,
                                                                           const double* right, __m512d& l,
                                                                           __m512d& r) {
    const __m512d a = _mm512_load_pd(lower);
    const __m512d c = _mm512_fmadd_pd(_mm512_sub_pd(_mm512_load_pd(upper), a), g, a);
    l = _mm512_fmadd_pd(c, _mm512_loadu_pd(left), l);
    r = _mm512_fmadd_pd(c, _mm512_loadu_pd(right), r);
}

// Neighbouring pairs summed: (a0 + a1, b0 + b1, a2 + a3, b2 + b3, ...).
VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) __m512d pairSums(__m512d a, __m512d b) {
    return _mm512_add_pd(_mm512_unpacklo_pd(a, b), _mm512_unpackhi_pd(a, b));
}

// Each 128-bit lane of x and y folded onto the one two lanes on: (x0 + x2, x1 + x3, y0 + y2, y1 + y3).
VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) __m512d foldHalves(__m512d x, __m512d y) {
    return _mm512_add_pd(_mm512_shuffle_f64x2(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_f64x2(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Neighbouring 128-bit lanes summed: (x0 + x1, x2 + x3, y0 + y1, y2 + y3).
VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) __m512d foldNeighbours(__m512d x, __m512d y) {
    return _mm512_add_pd(_mm512_shuffle_f64x2(x, y, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f64x2(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
}

struct Avx512Dot {
    uint32_t stride;
    VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) void operator()(const FrameAt& frame,
                                                                              const double* leftHistory,
                                                                              const double* rightHistory, float* out,
                                                                              bool stereo) const {
        const __m512d g = _mm512_set1_pd(frame.fraction);
        const double* lower = frame.lower;
        const double* left = leftHistory + frame.first;
        const double* right = rightHistory + frame.first;
        __m512d l0 = _mm512_setzero_pd(), l1 = l0, r0 = l0, r1 = l0;
        uint32_t k = 0;
        for (; k + 16 <= stride; k += 16) {
            accumulate8(lower + k, lower + stride + k, g, left + k, right + k, l0, r0);
            accumulate8(lower + k + 8, lower + stride + k + 8, g, left + k + 8, right + k + 8, l1, r1);
        }
        if (k < stride) accumulate8(lower + k, lower + stride + k, g, left + k, right + k, l0, r0);
        const __m512d halves = foldHalves(pairSums(_mm512_add_pd(l0, l1), _mm512_add_pd(r0, r1)), _mm512_setzero_pd());
        const __m256d low = _mm512_castpd512_pd256(halves);
        const __m128d sums = _mm_add_pd(_mm256_castpd256_pd128(low), _mm256_extractf128_pd(low, 1));
        writeFrame(out, _mm_cvtsd_f64(sums), _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums)), stereo);
    }
};

// Eight sums of eight reduced at once into the output's own order (L0 R0 L1 R1 L2 R2 L3 R3) and stored.
VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) void storeQuad(const __m512d* l, const __m512d* r,
                                                                         float* out) {
    const __m512d firstTwo = foldHalves(pairSums(l[0], r[0]), pairSums(l[1], r[1]));
    const __m512d lastTwo = foldHalves(pairSums(l[2], r[2]), pairSums(l[3], r[3]));
    _mm256_storeu_ps(out, _mm512_cvtpd_ps(foldNeighbours(firstTwo, lastTwo)));
}

// Four consecutive frames whose rows lie within a few phases of each other,
// as they are while the ratio stays near 1: frame m reads rows J[m] and
// J[m] + 1 counted from the first frame's lower row, and its window starts m
// frames after the first frame's. Each row is loaded once for the four, and
// each side's history is loaded once and shifted into the four windows in
// registers, so the loads no longer outrun the multiplies.
template <int J1, int J2, int J3>
struct SharedRows {
    static constexpr int J[4] = {0, J1, J2, J3};
    static constexpr int kRows = J3 + 2;

    // History lanes k..k + 7 of window m from the two vectors at the first window's k and k + 8.
    VOCARI_KERNEL_TARGET static inline __attribute__((always_inline)) __m512d window(int m, __m512d low,
                                                                                    __m512d high) {
        const __m512i lo = _mm512_castpd_si512(low), hi = _mm512_castpd_si512(high);
        switch (m) {
            case 0: return low;
            case 1: return _mm512_castsi512_pd(_mm512_alignr_epi64(hi, lo, 1));
            case 2: return _mm512_castsi512_pd(_mm512_alignr_epi64(hi, lo, 2));
            default: return _mm512_castsi512_pd(_mm512_alignr_epi64(hi, lo, 3));
        }
    }

    VOCARI_KERNEL_TARGET static inline __attribute__((always_inline)) void group(const double* rows, uint32_t stride,
                                                                                uint32_t k, const __m512d* g,
                                                                                const double* left,
                                                                                const double* right, __m512d& leftLow,
                                                                                __m512d& rightLow, __m512d* l,
                                                                                __m512d* r) {
        __m512d row[kRows];
        for (int j = 0; j < kRows; ++j) row[j] = _mm512_load_pd(rows + size_t(j) * stride + k);
        __m512d steps[kRows - 1];
        for (int j = 0; j + 1 < kRows; ++j) steps[j] = _mm512_sub_pd(row[j + 1], row[j]);
        const __m512d leftHigh = _mm512_loadu_pd(left + k + 8), rightHigh = _mm512_loadu_pd(right + k + 8);
        for (int m = 0; m < 4; ++m) {
            const __m512d c = _mm512_fmadd_pd(steps[J[m]], g[m], row[J[m]]);
            l[m] = _mm512_fmadd_pd(c, window(m, leftLow, leftHigh), l[m]);
            r[m] = _mm512_fmadd_pd(c, window(m, rightLow, rightHigh), r[m]);
        }
        leftLow = leftHigh;
        rightLow = rightHigh;
    }

    VOCARI_KERNEL_TARGET static inline __attribute__((always_inline)) void run(const double* rows, uint32_t stride,
                                                                              const __m512d* g, const double* left,
                                                                              const double* right, float* out) {
        __m512d l[4], r[4];
        for (int m = 0; m < 4; ++m) l[m] = r[m] = _mm512_setzero_pd();
        __m512d leftLow = _mm512_loadu_pd(left), rightLow = _mm512_loadu_pd(right);
        for (uint32_t k = 0; k < stride; k += 8) group(rows, stride, k, g, left, right, leftLow, rightLow, l, r);
        storeQuad(l, r, out);
    }
};

struct Avx512Quad {
    uint32_t stride;
    VOCARI_KERNEL_TARGET inline __attribute__((always_inline)) void operator()(const FrameAt* frames,
                                                                              const double* leftHistory,
                                                                              const double* rightHistory,
                                                                              float* out) const {
        __m512d g[4];
        const double* lower[4];
        const double *left[4], *right[4];
        for (int m = 0; m < 4; ++m) {
            g[m] = _mm512_set1_pd(frames[m].fraction);
            lower[m] = frames[m].lower;
            left[m] = leftHistory + frames[m].first;
            right[m] = rightHistory + frames[m].first;
        }
        // Rows counted from the first frame's; they fall only where the read
        // position crosses a whole frame, and leap when the ratio is far from 1.
        const std::ptrdiff_t t = std::ptrdiff_t(stride);
        const std::ptrdiff_t j1 = (lower[1] - lower[0]) / t, j2 = (lower[2] - lower[0]) / t,
                             j3 = (lower[3] - lower[0]) / t;
        const bool consecutive = frames[1].index == frames[0].index + 1 && frames[2].index == frames[0].index + 2 &&
                                 frames[3].index == frames[0].index + 3;
        if (consecutive && j1 >= 0 && j1 <= j2 && j2 <= j3 && j3 <= 2) {
            switch (j1 + 3 * j2 + 9 * j3) {
                case 0: return SharedRows<0, 0, 0>::run(lower[0], stride, g, left[0], right[0], out);
                case 9: return SharedRows<0, 0, 1>::run(lower[0], stride, g, left[0], right[0], out);
                case 12: return SharedRows<0, 1, 1>::run(lower[0], stride, g, left[0], right[0], out);
                case 13: return SharedRows<1, 1, 1>::run(lower[0], stride, g, left[0], right[0], out);
                case 18: return SharedRows<0, 0, 2>::run(lower[0], stride, g, left[0], right[0], out);
                case 21: return SharedRows<0, 1, 2>::run(lower[0], stride, g, left[0], right[0], out);
                case 22: return SharedRows<1, 1, 2>::run(lower[0], stride, g, left[0], right[0], out);
                case 24: return SharedRows<0, 2, 2>::run(lower[0], stride, g, left[0], right[0], out);
                case 25: return SharedRows<1, 2, 2>::run(lower[0], stride, g, left[0], right[0], out);
                case 26: return SharedRows<2, 2, 2>::run(lower[0], stride, g, left[0], right[0], out);
            }
        }
        __m512d l[4], r[4];
        for (int m = 0; m < 4; ++m) l[m] = r[m] = _mm512_setzero_pd();
        for (uint32_t k = 0; k < stride; k += 8)
            for (int m = 0; m < 4; ++m)
                accumulate8(lower[m] + k, lower[m] + stride + k, g[m], left[m] + k, right[m] + k, l[m], r[m]);
        storeQuad(l, r, out);
    }
};

VOCARI_KERNEL_TARGET uint32_t run(PolyphaseRun& run) {
    return runFrames(run, Avx512Quad{run.stride}, Avx512Dot{run.stride});
}

}  // namespace avx512
#undef VOCARI_KERNEL_TARGET

uint32_t polyphaseRunAvx512(PolyphaseRun& run) { return avx512::run(run); }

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
