#include "engine/dsp/spectral/half_bin_real_fft.h"

#include <cmath>

void HalfBinRealFft::resize(int size) {
    n = size;
    h = size / 2;
    complex.resize(h);
    a.assign(size_t(2 * h), 0.0f);
    b.assign(size_t(2 * h), 0.0f);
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
        for (int m = 0; m < h; ++m) {
            const float xr = x[2 * m], xi = x[2 * m + 1];
            aRe[m] = xr * rotRe[size_t(m)] - xi * rotIm[size_t(m)];
            aIm[m] = xr * rotIm[size_t(m)] + xi * rotRe[size_t(m)];
        }
    } else if (step < last) {
        complex.forward(step - 1, aRe, aIm, bRe, bIm);
    } else if (step == last) {
        for (int k = 0; k <= h / 2; ++k) {
            const int j = h - 1 - k;
            const float zr = bRe[k], zi = bIm[k], yr = bRe[j], yi = -bIm[j];  // y = conj(Z[H-1-k])
            const float sr = 0.5f * (zr + yr), si = 0.5f * (zi + yi);
            const float dr = 0.5f * (zr - yr), di = 0.5f * (zi - yi);
            const float wr = postRe[size_t(k)], wi = postIm[size_t(k)];
            const float er = dr * wr - di * wi, ei = dr * wi + di * wr;  // D * w
            out[2 * k] = sr + er;
            out[2 * k + 1] = si + ei;
            out[2 * j] = sr - er;
            out[2 * j + 1] = -si + ei;
        }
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
        for (int k = 0; k <= h / 2; ++k) {
            const int j = h - 1 - k;
            const float ar = in[2 * k], ai = in[2 * k + 1], br = in[2 * j], bi = -in[2 * j + 1];
            const float sr = ar + br, si = ai + bi;
            const float xr = ar - br, xi = ai - bi;
            const float wr = postRe[size_t(k)], wi = -postIm[size_t(k)];  // conj(w)
            const float dr = xr * wr - xi * wi, di = xr * wi + xi * wr;
            bRe[k] = sr + dr;
            bIm[k] = si + di;
            bRe[j] = sr - dr;
            bIm[j] = -(si - di);
        }
    } else if (step < last) {
        complex.inverse(step - 1, bRe, bIm, aRe, aIm);
    } else if (step == last) {
        for (int m = 0; m < h; ++m) {
            const float rr = rotRe[size_t(m)], ri = -rotIm[size_t(m)];
            y[2 * m] = aRe[m] * rr - aIm[m] * ri;
            y[2 * m + 1] = aRe[m] * ri + aIm[m] * rr;
        }
    }
}
