#include "engine/dsp/spectral/pow2_fft.h"
// The transforms are the stretcher's hot loops: let the compiler vectorise
// them whatever the build type's optimisation level.
#pragma GCC optimize("O3")

#include <algorithm>
#include <cmath>

namespace {

// One radix-4 butterfly on s interleaved transforms; the twiddles are already
// conjugated for the inverse, and `sign` picks -i (forward) or +i (inverse).
template <bool Inverse>
inline void butterflyRun(int s, const float* __restrict aR, const float* __restrict aI, const float* __restrict bR,
                         const float* __restrict bI, const float* __restrict cR, const float* __restrict cI,
                         const float* __restrict dR, const float* __restrict dI, float w1r, float w1i, float w2r,
                         float w2i, float w3r, float w3i, float* __restrict o0R, float* __restrict o0I,
                         float* __restrict o1R, float* __restrict o1I, float* __restrict o2R, float* __restrict o2I,
                         float* __restrict o3R, float* __restrict o3I) {
    for (int i = 0; i < s; ++i) {
        const float br = bR[i] * w1r - bI[i] * w1i, bi = bR[i] * w1i + bI[i] * w1r;
        const float cr = cR[i] * w2r - cI[i] * w2i, ci = cR[i] * w2i + cI[i] * w2r;
        const float dr = dR[i] * w3r - dI[i] * w3i, di = dR[i] * w3i + dI[i] * w3r;
        const float s0r = aR[i] + cr, s0i = aI[i] + ci;
        const float d0r = aR[i] - cr, d0i = aI[i] - ci;
        const float s1r = br + dr, s1i = bi + di;
        const float d1r = br - dr, d1i = bi - di;
        o0R[i] = s0r + s1r;
        o0I[i] = s0i + s1i;
        o2R[i] = s0r - s1r;
        o2I[i] = s0i - s1i;
        if (!Inverse) {  // (a - c') -/+ i(b' - d')
            o1R[i] = d0r + d1i;
            o1I[i] = d0i - d1r;
            o3R[i] = d0r - d1i;
            o3I[i] = d0i + d1r;
        } else {
            o1R[i] = d0r - d1i;
            o1I[i] = d0i + d1r;
            o3R[i] = d0r + d1i;
            o3I[i] = d0i - d1r;
        }
    }
}


// The last radix-4 pass (stride 1), vectorised along j; sg = -1 conjugates
// the twiddles and turns -i into +i for the inverse.
void radix4LastPass(const float* __restrict iR, const float* __restrict iI, const float* __restrict w1R,
                    const float* __restrict w1I, const float* __restrict w2R, const float* __restrict w2I,
                    const float* __restrict w3R, const float* __restrict w3I, float* __restrict oR,
                    float* __restrict oI, int m, float sg) {
    for (int j = 0; j < m; ++j) {
        const float ar = iR[4 * j], ai = iI[4 * j];
        const float b0r = iR[4 * j + 1], b0i = iI[4 * j + 1];
        const float c0r = iR[4 * j + 2], c0i = iI[4 * j + 2];
        const float d0r = iR[4 * j + 3], d0i = iI[4 * j + 3];
        const float x1r = w1R[j], x1i = sg * w1I[j], x2r = w2R[j], x2i = sg * w2I[j], x3r = w3R[j], x3i = sg * w3I[j];
        const float br = b0r * x1r - b0i * x1i, bi = b0r * x1i + b0i * x1r;
        const float cr = c0r * x2r - c0i * x2i, ci = c0r * x2i + c0i * x2r;
        const float dr = d0r * x3r - d0i * x3i, di = d0r * x3i + d0i * x3r;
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
    for (int j = 0; j < m; ++j) {
        const float w1r = tr[u * j], w1i = sg * ti[u * j];
        const float w2r = tr[2 * u * j], w2i = sg * ti[2 * u * j];
        const float w3r = tr[3 * u * j], w3i = sg * ti[3 * u * j];
        const int x = 4 * j * s;
        butterflyRun<Inverse>(s, inRe + x, inIm + x, inRe + x + s, inIm + x + s, inRe + x + 2 * s, inIm + x + 2 * s,
                              inRe + x + 3 * s, inIm + x + 3 * s, w1r, w1i, w2r, w2i, w3r, w3i, outRe + j * s,
                              outIm + j * s, outRe + (j + m) * s, outIm + (j + m) * s, outRe + (j + 2 * m) * s,
                              outIm + (j + 2 * m) * s, outRe + (j + 3 * m) * s, outIm + (j + 3 * m) * s);
    }
}
