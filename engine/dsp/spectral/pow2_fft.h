#pragma once
// Complex FFT of a power-of-two size on split real/imaginary arrays: the inner
// transform of MixedRadixFft. Sized once; transforms allocate nothing and are
// safe on the mix thread. Results are not scaled.
#include <vector>

class Pow2Fft {
public:
    void resize(int size);
    int size() const { return p; }

    // out = DFT(in) with exponent -1 (forward) or +1 (inverse). The input is
    // only read; it must not overlap the output.
    void forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
    void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);

private:
    template <bool Inverse>
    void run(const float* inRe, const float* inIm, float* outRe, float* outIm);
    template <bool Inverse>
    void transform(int size, int stride, const float* inRe, const float* inIm, float* outRe, float* outIm,
                   float* scrRe, float* scrIm);
    template <bool Inverse>
    void radix4Pass(int size, int stride, const float* inRe, const float* inIm, float* outRe, float* outIm);

    int p = 0;
    std::vector<float> twRe, twIm;    // 3P/4 entries of e^(-2 pi i k / P)
    std::vector<float> scratch;       // P real parts, then P imaginary parts
    std::vector<float> lastTw;        // t[j], t[2j], t[3j] for the last pass, split, j < P/4
};
