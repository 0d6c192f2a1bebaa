#include "engine/dsp/spectral/pow2_fft.h"
// The transforms are the stretcher's hot loops: let the compiler vectorise
// them whatever the build type's optimisation level.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"

namespace {


// One radix-4 butterfly across s interleaved transforms. Every stream has its
// own restrict pointer: with one base and unknown offsets the vectoriser
// refuses the loop.
inline __attribute__((always_inline)) void butterflyRun(
    int s, const float* __restrict aR, const float* __restrict aI, const float* __restrict bR,
    const float* __restrict bI, const float* __restrict cR, const float* __restrict cI, const float* __restrict dR,
    const float* __restrict dI, float w1r, float w1i, float w2r, float w2i, float w3r, float w3i,
    float* __restrict o0R, float* __restrict o0I, float* __restrict o1R, float* __restrict o1I,
    float* __restrict o2R, float* __restrict o2I, float* __restrict o3R, float* __restrict o3I, float sg) {
    for (int i = 0; i < s; ++i) {
        const float br = bR[i] * w1r - bI[i] * w1i, bi = bR[i] * w1i + bI[i] * w1r;
        const float cr = cR[i] * w2r - cI[i] * w2i, ci = cR[i] * w2i + cI[i] * w2r;
        const float dr = dR[i] * w3r - dI[i] * w3i, di = dR[i] * w3i + dI[i] * w3r;
        const float s0r = aR[i] + cr, s0i = aI[i] + ci, d0r = aR[i] - cr, d0i = aI[i] - ci;
        const float s1r = br + dr, s1i = bi + di, d1r = br - dr, d1i = bi - di;
        o0R[i] = s0r + s1r;
        o0I[i] = s0i + s1i;
        o2R[i] = s0r - s1r;
        o2I[i] = s0i - s1i;
        o1R[i] = d0r + sg * d1i;  // (a - c') -/+ i(b' - d')
        o1I[i] = d0i - sg * d1r;
        o3R[i] = d0r - sg * d1i;
        o3I[i] = d0i + sg * d1r;
    }
}

// One radix-4 pass of size 4m over s interleaved transforms (s > 1), twiddle
// step u; sg = -1 conjugates the twiddles and swaps -i and +i for the inverse.
VOCARI_AVX2_CLONES
void radix4Strided(const float* inR, const float* inI, float* outR, float* outI, const float* tr, const float* ti,
                   int m, int s, int u, float sg) {
    for (int j = 0; j < m; ++j) {
        const float w1r = tr[u * j], w1i = sg * ti[u * j];
        const float w2r = tr[2 * u * j], w2i = sg * ti[2 * u * j];
        const float w3r = tr[3 * u * j], w3i = sg * ti[3 * u * j];
        const int x = 4 * j * s;
        butterflyRun(s, inR + x, inI + x, inR + x + s, inI + x + s, inR + x + 2 * s, inI + x + 2 * s, inR + x + 3 * s,
                     inI + x + 3 * s, w1r, w1i, w2r, w2i, w3r, w3i, outR + j * s, outI + j * s, outR + (j + m) * s,
                     outI + (j + m) * s, outR + (j + 2 * m) * s, outI + (j + 2 * m) * s, outR + (j + 3 * m) * s,
                     outI + (j + 3 * m) * s, sg);
    }
}

// The last radix-4 pass (stride 1), vectorised along j; sg = -1 conjugates
// the twiddles and turns -i into +i for the inverse.
using Float4 = float __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// The last radix-4 pass (stride 1): the four inputs of a butterfly sit next
// to each other, so four butterflies are loaded as a 4 x 4 block and
// transposed; sg = -1 conjugates the twiddles and turns -i into +i.
void radix4LastPass(const float* iR, const float* iI, const float* w1R, const float* w1I, const float* w2R,
                    const float* w2I, const float* w3R, const float* w3I, float* oR, float* oI, int m, float sg) {
    // A 4 x 4 transpose by shuffles; clang spells the shuffle with constant lanes.
#if defined(__clang__)
#define VOCARI_SHUFFLE(x, y, a0, a1, a2, a3) __builtin_shufflevector(x, y, a0, a1, a2, a3)
#else
#define VOCARI_SHUFFLE(x, y, a0, a1, a2, a3) __builtin_shuffle(x, y, Index4{a0, a1, a2, a3})
    using Index4 = int __attribute__((vector_size(16)));
#endif
    auto columns = [&](const float* p, Float4& a, Float4& b, Float4& c, Float4& d) {
        const Float4 v0 = load4(p), v1 = load4(p + 4), v2 = load4(p + 8), v3 = load4(p + 12);
        const Float4 t0 = VOCARI_SHUFFLE(v0, v1, 0, 4, 1, 5), t1 = VOCARI_SHUFFLE(v2, v3, 0, 4, 1, 5);
        const Float4 t2 = VOCARI_SHUFFLE(v0, v1, 2, 6, 3, 7), t3 = VOCARI_SHUFFLE(v2, v3, 2, 6, 3, 7);
        a = VOCARI_SHUFFLE(t0, t1, 0, 1, 4, 5);
        b = VOCARI_SHUFFLE(t0, t1, 2, 3, 6, 7);
        c = VOCARI_SHUFFLE(t2, t3, 0, 1, 4, 5);
        d = VOCARI_SHUFFLE(t2, t3, 2, 3, 6, 7);
    };
#undef VOCARI_SHUFFLE
    int j = 0;
    for (; j + 4 <= m; j += 4) {
        Float4 ar, br0, cr0, dr0, ai, bi0, ci0, di0;
        columns(iR + 4 * j, ar, br0, cr0, dr0);
        columns(iI + 4 * j, ai, bi0, ci0, di0);
        const Float4 x1r = load4(w1R + j), x1i = sg * load4(w1I + j);
        const Float4 x2r = load4(w2R + j), x2i = sg * load4(w2I + j);
        const Float4 x3r = load4(w3R + j), x3i = sg * load4(w3I + j);
        const Float4 br = br0 * x1r - bi0 * x1i, bi = br0 * x1i + bi0 * x1r;
        const Float4 cr = cr0 * x2r - ci0 * x2i, ci = cr0 * x2i + ci0 * x2r;
        const Float4 dr = dr0 * x3r - di0 * x3i, di = dr0 * x3i + di0 * x3r;
        const Float4 s0r = ar + cr, s0i = ai + ci, d1r = ar - cr, d1i = ai - ci;
        const Float4 s1r = br + dr, s1i = bi + di, d2r = br - dr, d2i = bi - di;
        store4(oR + j, s0r + s1r);
        store4(oI + j, s0i + s1i);
        store4(oR + j + 2 * m, s0r - s1r);
        store4(oI + j + 2 * m, s0i - s1i);
        store4(oR + j + m, d1r + sg * d2i);
        store4(oI + j + m, d1i - sg * d2r);
        store4(oR + j + 3 * m, d1r - sg * d2i);
        store4(oI + j + 3 * m, d1i + sg * d2r);
    }
    for (; j < m; ++j) {
        const float x1r = w1R[j], x1i = sg * w1I[j], x2r = w2R[j], x2i = sg * w2I[j], x3r = w3R[j], x3i = sg * w3I[j];
        const float ar = iR[4 * j], ai = iI[4 * j];
        const float br = iR[4 * j + 1] * x1r - iI[4 * j + 1] * x1i, bi = iR[4 * j + 1] * x1i + iI[4 * j + 1] * x1r;
        const float cr = iR[4 * j + 2] * x2r - iI[4 * j + 2] * x2i, ci = iR[4 * j + 2] * x2i + iI[4 * j + 2] * x2r;
        const float dr = iR[4 * j + 3] * x3r - iI[4 * j + 3] * x3i, di = iR[4 * j + 3] * x3i + iI[4 * j + 3] * x3r;
        const float s0r = ar + cr, s0i = ai + ci, d1r = ar - cr, d1i = ai - ci;
        const float s1r = br + dr, s1i = bi + di, d2r = br - dr, d2i = bi - di;
        oR[j] = s0r + s1r;
        oI[j] = s0i + s1i;
        oR[j + 2 * m] = s0r - s1r;
        oI[j + 2 * m] = s0i - s1i;
        oR[j + m] = d1r + sg * d2i;
        oI[j + m] = d1i - sg * d2r;
        oR[j + 3 * m] = d1r - sg * d2i;
        oI[j + 3 * m] = d1i + sg * d2r;
    }
}

// Size-2 transforms on s interleaved columns.
void radix2(const float* __restrict iR, const float* __restrict iI, float* __restrict oR, float* __restrict oI,
            int s) {
    for (int i = 0; i < s; ++i) {
        const float ar = iR[i], ai = iI[i], br = iR[s + i], bi = iI[s + i];
        oR[i] = ar + br;
        oI[i] = ai + bi;
        oR[s + i] = ar - br;
        oI[s + i] = ai - bi;
    }
}

}  // namespace

void Pow2Fft::resize(int size) {
    p = size;
    const int tw = 3 * size / 4;
    twRe.assign(size_t(tw), 0.0f);
    twIm.assign(size_t(tw), 0.0f);
    for (int k = 0; k < tw; ++k) {
        const float angle = float(double(k) * (-2.0 * M_PI) / double(size));
        twRe[size_t(k)] = std::cos(angle);
        twIm[size_t(k)] = std::sin(angle);
    }
    scratch.assign(size_t(2 * size), 0.0f);
    const int m = size / 4;
    lastTw.assign(size_t(6 * std::max(m, 0)), 0.0f);
    for (int j = 0; j < m; ++j) {
        for (int q = 1; q <= 3; ++q) {
            lastTw[size_t((2 * q - 2) * m + j)] = twRe[size_t(q * j)];
            lastTw[size_t((2 * q - 1) * m + j)] = twIm[size_t(q * j)];
        }
    }
}

void Pow2Fft::forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    run<false>(inRe, inIm, outRe, outIm);
}

void Pow2Fft::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    run<true>(inRe, inIm, outRe, outIm);
}

template <bool Inverse>
void Pow2Fft::run(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    if (p <= 0) return;
    if (p == 1) {
        outRe[0] = inRe[0];
        outIm[0] = inIm[0];
        return;
    }
    transform<Inverse>(p, 1, inRe, inIm, outRe, outIm, scratch.data(), scratch.data() + p);
}

// Stockham autosort, decimation in time: the input is only read by the
// deepest level, and each radix-4 pass reorders as it goes, so no bit
// reversal is needed and the output ends in natural order.
template <bool Inverse>
void Pow2Fft::transform(int size, int stride, const float* inRe, const float* inIm, float* outRe, float* outIm,
                        float* scrRe, float* scrIm) {
    if (size >= 8) {
        transform<Inverse>(size / 4, stride * 4, inRe, inIm, scrRe, scrIm, outRe, outIm);
        radix4Pass<Inverse>(size, stride, scrRe, scrIm, outRe, outIm);
    } else if (size == 4) {
        radix4Pass<Inverse>(size, stride, inRe, inIm, outRe, outIm);
    } else {  // size 2
        radix2(inRe, inIm, outRe, outIm, stride);
    }
}

template <bool Inverse>
void Pow2Fft::radix4Pass(int size, int s, const float* inRe, const float* inIm, float* outRe, float* outIm) {
    const int m = size / 4;
    const int u = p / size;
    const float* tr = twRe.data();
    const float* ti = twIm.data();
    const float sg = Inverse ? -1.0f : 1.0f;
    if (s == 1) {
        // The last pass: one transform, so vectorise along j, reading the
        // twiddles from their own contiguous copies of t[j], t[2j], t[3j].
        const float* w = lastTw.data();
        radix4LastPass(inRe, inIm, w, w + m, w + 2 * m, w + 3 * m, w + 4 * m, w + 5 * m, outRe, outIm, m, sg);
        return;
    }
    radix4Strided(inRe, inIm, outRe, outIm, tr, ti, m, s, u, sg);
}
