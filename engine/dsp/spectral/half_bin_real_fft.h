#pragma once
// Real FFT of even size N whose N/2 bins sit half a bin above the usual ones:
// bin k stands for (k + 1/2)/N cycles per sample, so there is no bin at 0 or at
// one half. The STFT's transform. Forward then inverse gives N times the input.
// Sized once; steps allocate nothing.
#include <vector>

#include "engine/dsp/spectral/mixed_radix_fft.h"

class HalfBinRealFft {
public:
    void resize(int size);
    int size() const { return n; }
    // A transform is stepCount() steps, run 0 .. stepCount() - 1 in order.
    int stepCount() const { return complex.stepCount() + 2; }

    // realIn: N floats; complexOut: N/2 interleaved (re, im) pairs.
    void forwardStep(int step, const float* realIn, float* complexOut);
    void inverseStep(int step, const float* complexIn, float* realOut);

    void forward(const float* realIn, float* complexOut);
    void inverse(const float* complexIn, float* realOut);

private:
    int n = 0, h = 0;
    MixedRadixFft complex;
    std::vector<float> a, b, c, d;  // split work buffers: H real parts, then H imaginary parts
    std::vector<float> rotRe, rotIm;    // e^(-2 pi i m / N), m < H
    std::vector<float> postRe, postIm;  // e^(-i(2 pi (k + 1/2) / N + pi / 2)), k <= N/4
};
