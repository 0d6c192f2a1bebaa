/*
 * Splits a transform of H = P x M points into M interleaved power-of-two transforms and joins them
 * with M-point DFTs. resize fixes the factors, tables and step list; runStep then carries data
 * from the input through the work buffer into the output arrays, where twiddling and combining
 * happen in place. Because the work buffer and column scratch belong to the object, one stepped
 * transform has to finish before another starts on it. Forward and inverse share the tables and
 * differ in the sign of the sine terms and in the inner call.
 */
#include "engine/dsp/spectral/mixed_radix_fft.h"
// Hot loops of the stretcher: vectorise them whatever the build type.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <cmath>


namespace {

// The kernels are plain functions with restrict pointers: the vectoriser
// gives up on the same loops written against the members.

// work[j*P + i] = in[i*M + j]: block j holds samples j, j + M, j + 2M, ...
void deinterleaveBy(const float* __restrict in, float* __restrict work, int p, int m) {
    // With P = 4 and M = 3, block 1 receives samples 1, 4, 7 and 10.
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < p; ++i) work[j * p + i] = in[i * m + j];
}

void twiddle(float* __restrict re, float* __restrict im, const float* __restrict tr, const float* __restrict ti,
             int count, float sg) {
    for (int x = 0; x < count; ++x) {
        // The table holds forward factors; sg = -1 conjugates them, so the inverse needs no table
        // of its own.
        const float wr = tr[x], wi = sg * ti[x];
        // Held in a local because the imaginary part below still needs the old re[x].
        const float r = re[x] * wr - im[x] * wi;
        im[x] = re[x] * wi + im[x] * wr;
        re[x] = r;
    }
}

// 3-point DFTs down the columns of three blocks of p; sg = -1 for the inverse.
void combine3(float* __restrict r0, float* __restrict i0, float* __restrict r1, float* __restrict i1,
              float* __restrict r2, float* __restrict i2, int p, float sg) {
    const float h3 = 0.8660254f * sg;
    for (int k = 0; k < p; ++k) {
        const float tr = r1[k] + r2[k], ti = i1[k] + i2[k];
        const float dr = r1[k] - r2[k], di = i1[k] - i2[k];
        // Has to be read before block 0 is overwritten with the full sum. Real inputs 1, 2, 3 give
        // tr = 5, so mr = -1.5 and r0 becomes 6.
        const float mr = r0[k] - 0.5f * tr, mi = i0[k] - 0.5f * ti;
        r0[k] += tr;
        i0[k] += ti;
        // -i * h3 * d
        r1[k] = mr + h3 * di;
        i1[k] = mi - h3 * dr;
        r2[k] = mr - h3 * di;
        i2[k] = mi + h3 * dr;
    }
}

// 5-point DFTs down the columns of five blocks of p (re and im at block offsets).
void combine5(float* __restrict re, float* __restrict im, int p, float sg) {
    // Cosines and sines of 72 and 144 degrees; only the sines change sign for the inverse.
    const float c1 = 0.309017f, c2 = -0.809017f, s1 = 0.95105654f * sg, s2 = 0.58778524f * sg;
    for (int k = 0; k < p; ++k) {
        // Blocks 1 and 4, and 2 and 3, carry conjugate factors, so their sums meet only cosines
        // and their differences only sines. All five inputs are in locals before the first store,
        // which is what lets the results replace them.
        const float a1r = re[p + k] + re[4 * p + k], a1i = im[p + k] + im[4 * p + k];
        const float b1r = re[p + k] - re[4 * p + k], b1i = im[p + k] - im[4 * p + k];
        const float a2r = re[2 * p + k] + re[3 * p + k], a2i = im[2 * p + k] + im[3 * p + k];
        const float b2r = re[2 * p + k] - re[3 * p + k], b2i = im[2 * p + k] - im[3 * p + k];
        const float vr = re[k], vi = im[k];
        const float m1r = vr + c1 * a1r + c2 * a2r, m1i = vi + c1 * a1i + c2 * a2i;
        // Output 2 doubles the angles: 144 degrees for the first pair, and 288 for the second,
        // whose cosine is that of 72 and whose sine is its negative. Hence the swapped constants
        // here and the minus in n2.
        const float m2r = vr + c2 * a1r + c1 * a2r, m2i = vi + c2 * a1i + c1 * a2i;
        const float n1r = s1 * b1r + s2 * b2r, n1i = s1 * b1i + s2 * b2i;  // times -i below
        const float n2r = s2 * b1r - s1 * b2r, n2i = s2 * b1i - s1 * b2i;
        re[k] = vr + a1r + a2r;
        im[k] = vi + a1i + a2i;
        re[p + k] = m1r + n1i;
        im[p + k] = m1i - n1r;
        re[4 * p + k] = m1r - n1i;
        im[4 * p + k] = m1i + n1r;
        re[2 * p + k] = m2r + n2i;
        im[2 * p + k] = m2i - n2r;
        re[3 * p + k] = m2r - n2i;
        im[3 * p + k] = m2i + n2r;
    }
}

}  // namespace

void MixedRadixFft::resize(int size) {
    h = size;
    steps.clear();
    // An empty size leaves no steps, so every later forward or inverse call does nothing.
    if (size <= 0) {
        h = 0;
        p = m = 1;
        return;
    }
    p = 1;
    m = size;
    // Moves the factors of two from m to p: size 12 ends with p = 4 and m = 3, size 16 with p = 16
    // and m = 1.
    while (m % 2 == 0) {
        m /= 2;
        p *= 2;
    }
    inner.resize(p);
    work.assign(size_t(2 * h), 0.0f);
    blockTwRe.assign(size_t((m - 1) * p), 0.0f);
    blockTwIm.assign(size_t((m - 1) * p), 0.0f);
    // Block 0 would be multiplied by 1 throughout, so the table starts at block 1, and the twiddle
    // step skips the first p outputs to match. The angle is -2 pi j k / H: for H = 12, j = 2 and k
    // = 3 give -pi, stored at index 7.
    for (int j = 1; j < m; ++j) {
        for (int k = 0; k < p; ++k) {
            const float angle = float(((double(k) * (-2.0 * M_PI)) / double(p)) * double(j) / double(m));
            blockTwRe[size_t((j - 1) * p + k)] = std::cos(angle);
            blockTwIm[size_t((j - 1) * p + k)] = std::sin(angle);
        }
    }
    if (m == 1) {
        steps.push_back({StepKind::Direct, 0});
        return;
    }
    // The plan has m + 3 steps: size 12 gives six, with inner blocks at offsets 0, 4 and 8. The
    // order matters, as each stage consumes what the one before it left.
    steps.push_back({StepKind::Deinterleave, 0});
    for (int j = 0; j < m; ++j) steps.push_back({StepKind::InnerBlock, j * p});
    steps.push_back({StepKind::Twiddle, 0});
    steps.push_back({StepKind::Combine, 0});
    if (m > 5) {
        colTwRe.assign(size_t(m), 0.0f);
        colTwIm.assign(size_t(m), 0.0f);
        for (int q = 0; q < m; ++q) {
            const float angle = float(double(q) * (-2.0 * M_PI) / double(m));
            colTwRe[size_t(q)] = std::cos(angle);
            colTwIm[size_t(q)] = std::sin(angle);
        }
        column.assign(size_t(2 * m), 0.0f);
    }
}

void MixedRadixFft::forward(int step, const float* inRe, const float* inIm, float* outRe, float* outIm) {
    runStep<false>(step, inRe, inIm, outRe, outIm);
}

void MixedRadixFft::inverse(int step, const float* inRe, const float* inIm, float* outRe, float* outIm) {
    runStep<true>(step, inRe, inIm, outRe, outIm);
}

void MixedRadixFft::forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    for (int s = 0; s < stepCount(); ++s) runStep<false>(s, inRe, inIm, outRe, outIm);
}

void MixedRadixFft::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
    for (int s = 0; s < stepCount(); ++s) runStep<true>(s, inRe, inIm, outRe, outIm);
}

template <bool Inverse>
void MixedRadixFft::runStep(int index, const float* inRe, const float* inIm, float* outRe, float* outIm) {
    // An index outside the plan is ignored and leaves the outputs untouched.
    if (index < 0 || index >= stepCount()) return;
    const Step step = steps[size_t(index)];
    float* wRe = work.data();
    float* wIm = work.data() + h;
    switch (step.kind) {
        case StepKind::Direct:
            if (Inverse) inner.inverse(inRe, inIm, outRe, outIm);
            else inner.forward(inRe, inIm, outRe, outIm);
            break;
        case StepKind::Deinterleave:
            deinterleaveBy(inRe, wRe, p, m);
            deinterleaveBy(inIm, wIm, p, m);
            break;
        case StepKind::InnerBlock: {
            const int o = step.offset;
            // Reads a block of the work buffer and writes the same block of the output, so the
            // inner blocks do not depend on one another; all must be done before Twiddle.
            if (Inverse) inner.inverse(wRe + o, wIm + o, outRe + o, outIm + o);
            else inner.forward(wRe + o, wIm + o, outRe + o, outIm + o);
            break;
        }
        case StepKind::Twiddle:
            twiddle(outRe + p, outIm + p, blockTwRe.data(), blockTwIm.data(), (m - 1) * p, Inverse ? -1.0f : 1.0f);
            break;
        case StepKind::Combine:
            combine<Inverse>(outRe, outIm);
            break;
    }
}

template <bool Inverse>
void MixedRadixFft::combine(float* re, float* im) {
    // sg turns every -i of the forward sums into +i for the inverse.
    const float sg = Inverse ? -1.0f : 1.0f;
    if (m == 3) {
        combine3(re, im, re + p, im + p, re + 2 * p, im + 2 * p, p, sg);
        return;
    }
    if (m == 5) {
        combine5(re, im, p, sg);
        return;
    }
    // Any other odd M, such as 7, 9 or 15, takes a direct DFT costing about M * M products per
    // column. The column is copied out first because its results overwrite the same places.
    float* cr = column.data();
    float* ci = column.data() + m;
    for (int k = 0; k < p; ++k) {
        float sr = 0.0f, si = 0.0f;
        for (int j = 0; j < m; ++j) {
            cr[j] = re[k + j * p];
            ci[j] = im[k + j * p];
            sr += cr[j];
            si += ci[j];
        }
        re[k] = sr;
        im[k] = si;
        // Output 0 is the plain sum stored above, so q starts at 1; result q of column k lands at
        // k + q * p, which puts the spectrum in natural order.
        for (int q = 1; q < m; ++q) {
            float accR = cr[0], accI = ci[0];
            for (int j = 1; j < m; ++j) {
                // Factors repeat every m entries, so the product is wrapped into the table: with m
                // = 7, j = 4 and q = 3 use entry 12 % 7 = 5.
                const int t = (j * q) % m;
                const float wr = colTwRe[size_t(t)], wi = sg * colTwIm[size_t(t)];
                accR += cr[j] * wr - ci[j] * wi;
                accI += cr[j] * wi + ci[j] * wr;
            }
            re[k + q * p] = accR;
            im[k + q * p] = accI;
        }
    }
}
