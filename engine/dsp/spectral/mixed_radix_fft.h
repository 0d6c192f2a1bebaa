#pragma once
// Complex FFT of size H = P x M (P the largest power of two in H, M odd) on
// split arrays, run as a list of steps so that a caller may spread one
// transform over time. Sized once; steps allocate nothing. Not scaled.
#include <vector>

#include "engine/dsp/spectral/pow2_fft.h"

class MixedRadixFft {
public:
    enum class StepKind { Direct, Deinterleave, InnerBlock, Twiddle, Combine };
    struct Step {
        StepKind kind;
        int offset;  // first element of the block for InnerBlock
    };

    void resize(int size);
    int size() const { return h; }
    int stepCount() const { return int(steps.size()); }

    // One step of the plan; a full transform runs every step in order with the
    // same four arrays. Only the first step reads the input.
    void forward(int step, const float* inRe, const float* inIm, float* outRe, float* outIm);
    void inverse(int step, const float* inRe, const float* inIm, float* outRe, float* outIm);

    // All steps in one go.
    void forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
    void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);

private:
    template <bool Inverse>
    void runStep(int step, const float* inRe, const float* inIm, float* outRe, float* outIm);
    template <bool Inverse>
    void combine(float* re, float* im);

    int h = 0, p = 1, m = 1;
    Pow2Fft inner;
    std::vector<float> work;                  // H real parts, then H imaginary parts
    std::vector<float> blockTwRe, blockTwIm;  // (M - 1) x P
    std::vector<float> colTwRe, colTwIm;      // M-point table, only for M > 5
    std::vector<float> column;                // M real parts, then M imaginary parts
    std::vector<Step> steps;
};
