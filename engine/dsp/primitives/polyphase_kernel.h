#pragma once
// The resampler's inner product: one coefficient row interpolated between two
// stored phases and applied to both sides of a stereo history, every term in
// double precision. Built for the baseline processor, AVX2 with FMA and
// AVX-512; the widest one is chosen at run time where the processor has it.
// Real-time: no allocation.
#include <cstdint>

struct PolyphaseRows {
    const float* lower = nullptr;  // row p
    const float* upper = nullptr;  // row p + 1
    double fraction = 0.0;         // g: how far between the two
};

// taps terms of left[k] and right[k] (planar double histories) against the
// row lower[k] + (upper[k] - lower[k]) x g.
using PolyphaseDotFn = void (*)(const PolyphaseRows& rows, const double* left, const double* right, uint32_t taps,
                                double& outLeft, double& outRight);

void polyphaseDotBaseline(const PolyphaseRows& rows, const double* left, const double* right, uint32_t taps,
                          double& outLeft, double& outRight);
// Needs AVX2 and FMA; call only where wideKernelAvailable() says so.
void polyphaseDotWide(const PolyphaseRows& rows, const double* left, const double* right, uint32_t taps,
                      double& outLeft, double& outRight);
bool wideKernelAvailable();
// Needs AVX-512 (F and VL); call only where avx512KernelAvailable() says so.
void polyphaseDotAvx512(const PolyphaseRows& rows, const double* left, const double* right, uint32_t taps,
                        double& outLeft, double& outRight);
bool avx512KernelAvailable();
// The widest kernel this processor runs.
PolyphaseDotFn fastestPolyphaseDot();
