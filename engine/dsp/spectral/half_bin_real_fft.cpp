#include "engine/dsp/spectral/half_bin_real_fft.h"
// Hot loops of the stretcher: vectorise them whatever the build type.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>


namespace {

// The kernels take restrict pointers as plain functions: the vectoriser gives
// up on the same loops written against the members.

// Forward combining passes k = 0 .. H/2: S and D of Z[k] and conj(Z[H-1-k]);
// bin k goes to lo[k], bin H-1-k to hi[k].
void postProcess(const float* __restrict zRe, const float* __restrict zIm, const float* __restrict wRe,
                 const float* __restrict wIm, float* __restrict loRe, float* __restrict loIm, float* __restrict hiRe,
                 float* __restrict hiIm, int h) {
    const float* __restrict rRe = zRe + (h - 1);
    const float* __restrict rIm = zIm + (h - 1);
    const int passes = h / 2 + 1;
    for (int k = 0; k < passes; ++k) {
        const float zr = zRe[k], zi = zIm[k], yr = rRe[-k], yi = -rIm[-k];  // y = conj(Z[H-1-k])
        const float sr = 0.5f * (zr + yr), si = 0.5f * (zi + yi);
        const float dr = 0.5f * (zr - yr), di = 0.5f * (zi - yi);
        const float er = dr * wRe[k] - di * wIm[k], ei = dr * wIm[k] + di * wRe[k];  // D * w
        loRe[k] = sr + er;
        loIm[k] = si + ei;
        hiRe[k] = sr - er;
        hiIm[k] = -si + ei;
    }
}

// Inverse combining passes from split bins x: Z[k] to lo[k], Z[H-1-k] to hi[k].
void preProcess(const float* __restrict xRe, const float* __restrict xIm, const float* __restrict wRe,
                const float* __restrict wIm, float* __restrict loRe, float* __restrict loIm, float* __restrict hiRe,
                float* __restrict hiIm, int h) {
    const float* __restrict rRe = xRe + (h - 1);
    const float* __restrict rIm = xIm + (h - 1);
    const int passes = h / 2 + 1;
    for (int k = 0; k < passes; ++k) {
        const float ar = xRe[k], ai = xIm[k], br = rRe[-k], bi = -rIm[-k];
        const float sr = ar + br, si = ai + bi;
        const float qr = ar - br, qi = ai - bi;
        const float wr = wRe[k], wi = -wIm[k];  // conj(w)
        const float dr = qr * wr - qi * wi, di = qr * wi + qi * wr;
        loRe[k] = sr + dr;
        loIm[k] = si + di;
        hiRe[k] = sr - dr;
        hiIm[k] = -(si - di);
    }
}

void deinterleave(const float* __restrict v, float* __restrict re, float* __restrict im, int h) {
    for (int k = 0; k < h; ++k) {
        re[k] = v[2 * k];
        im[k] = v[2 * k + 1];
    }
}

// Bins from the combining passes into the interleaved spectrum; where passes
// overlap (bins H/2 - 1 and H/2) the last pass's values stand.
void gatherBins(const float* __restrict loRe, const float* __restrict loIm, const float* __restrict hiRe,
                const float* __restrict hiIm, float* __restrict reOut, float* __restrict imOut, int stride, int h) {
    const int lowEnd = h / 2 - 1;
    for (int k = 0; k < lowEnd; ++k) {
        reOut[stride * k] = loRe[k];
        imOut[stride * k] = loIm[k];
    }
    const float* __restrict rRe = hiRe + (h - 1);
    const float* __restrict rIm = hiIm + (h - 1);
    for (int j = h / 2 + 1; j < h; ++j) {
        reOut[stride * j] = rRe[-j];
        imOut[stride * j] = rIm[-j];
    }
    const int last = h / 2;
    if (h >= 2) {
        reOut[stride * (h - 1 - last)] = hiRe[last];
        imOut[stride * (h - 1 - last)] = hiIm[last];
        reOut[stride * last] = loRe[last];
        imOut[stride * last] = loIm[last];
    } else {
        reOut[0] = hiRe[0];
        imOut[0] = hiIm[0];
    }
}

// z[m] = (x[2m] + i x[2m+1]) r[m].
void rotateIn(const float* __restrict x, const float* __restrict rRe, const float* __restrict rIm,
              float* __restrict zRe, float* __restrict zIm, int h) {
    for (int m = 0; m < h; ++m) {
        const float xr = x[2 * m], xi = x[2 * m + 1];
        zRe[m] = xr * rRe[m] - xi * rIm[m];
        zIm[m] = xr * rIm[m] + xi * rRe[m];
    }
}

// y[2m] + i y[2m+1] = v[m] conj(r[m]).
void rotateOut(const float* __restrict vRe, const float* __restrict vIm, const float* __restrict rRe,
               const float* __restrict rIm, float* __restrict y, int h) {
    for (int m = 0; m < h; ++m) {
        const float rr = rRe[m], ri = -rIm[m];
        y[2 * m] = vRe[m] * rr - vIm[m] * ri;
        y[2 * m + 1] = vRe[m] * ri + vIm[m] * rr;
    }
}

}  // namespace

void HalfBinRealFft::resize(int size) {
    n = size;
    h = size / 2;
    complex.resize(h);
    a.assign(size_t(2 * h), 0.0f);
    b.assign(size_t(2 * h), 0.0f);
    c.assign(size_t(2 * h), 0.0f);
    d.assign(size_t(2 * h), 0.0f);
    rotRe.assign(size_t(h), 0.0f);
    rotIm.assign(size_t(h), 0.0f);
    for (int m = 0; m < h; ++m) {
        const float angle = float(double(m) * (-2.0 * M_PI) / double(n));
        rotRe[size_t(m)] = std::cos(angle);
        rotIm[size_t(m)] = std::sin(angle);
    }
    const int post = n / 4 + 1;
    postRe.assign(size_t(post), 0.0f);
    postIm.assign(size_t(post), 0.0f);
    for (int k = 0; k < post; ++k) {
        const float angle = float((double(k) + 0.5) * (-2.0 * M_PI / double(n)) - 1.5707963267948966);
        postRe[size_t(k)] = std::cos(angle);
        postIm[size_t(k)] = std::sin(angle);
    }
}

void HalfBinRealFft::forward(const float* realIn, float* complexOut) {
    for (int s = 0; s < stepCount(); ++s) forwardStep(s, realIn, complexOut);
}

void HalfBinRealFft::inverse(const float* complexIn, float* realOut) {
    for (int s = 0; s < stepCount(); ++s) inverseStep(s, complexIn, realOut);
}

void HalfBinRealFft::forwardStep(int step, const float* x, float* out) {
    if (h <= 0) return;
    float* aRe = a.data();
    float* aIm = a.data() + h;
    float* bRe = b.data();
    float* bIm = b.data() + h;
    const int last = stepCount() - 1;
    if (step == 0) {
        // Pack even and odd samples as one complex signal, turned by half a
        // bin so the complex transform lands on the half-bin grid.
        rotateIn(x, rotRe.data(), rotIm.data(), aRe, aIm, h);
    } else if (step < last) {
        complex.forward(step - 1, aRe, aIm, bRe, bIm);
    } else if (step == last) {
        // Work buffer A is free once the complex steps have read it: the low
        // bins go there and the high bins (reversed) to C, split, and a last
        // loop interleaves them, so every loop vectorises.
        float* loRe = aRe;
        float* loIm = aIm;
        float* hiRe = c.data();
        float* hiIm = c.data() + h;
        postProcess(bRe, bIm, postRe.data(), postIm.data(), loRe, loIm, hiRe, hiIm, h);
        gatherBins(loRe, loIm, hiRe, hiIm, out, out + 1, 2, h);
    }
}

void HalfBinRealFft::inverseStep(int step, const float* in, float* y) {
    if (h <= 0) return;
    float* aRe = a.data();
    float* aIm = a.data() + h;
    float* bRe = b.data();
    float* bIm = b.data() + h;
    const int last = stepCount() - 1;
    if (step == 0) {
        // Deinterleave into A first (free before the complex steps), combine
        // bin pairs into C and D, then gather them into B.
        float* xRe = aRe;
        float* xIm = aIm;
        deinterleave(in, xRe, xIm, h);
        float* loRe = c.data();
        float* loIm = c.data() + h;
        float* hiRe = d.data();
        float* hiIm = d.data() + h;
        preProcess(xRe, xIm, postRe.data(), postIm.data(), loRe, loIm, hiRe, hiIm, h);
        gatherBins(loRe, loIm, hiRe, hiIm, bRe, bIm, 1, h);
    } else if (step < last) {
        complex.inverse(step - 1, bRe, bIm, aRe, aIm);
    } else if (step == last) {
        rotateOut(aRe, aIm, rotRe.data(), rotIm.data(), y, h);
    }
}
