#pragma once
// The pitch detector's difference function, its whole cost: for every lag
// tau = 1..maxLag the sum over `window` terms of (x[j] - x[j - tau])^2, in
// single precision. Built for the baseline processor, for AVX2 with FMA and
// for AVX-512; the widest is chosen at run time where the processor has it.
// Real-time: no allocation.

// newest points at the first of the window's samples; at least maxLag samples
// lie before it. out[tau - 1] receives the sum for lag tau.
using YinDifferenceFn = void (*)(const float* newest, int window, int maxLag, float* out);

void yinDifferenceBaseline(const float* newest, int window, int maxLag, float* out);
// Needs AVX2 and FMA; call only where yinWideKernelAvailable() says so.
void yinDifferenceWide(const float* newest, int window, int maxLag, float* out);
bool yinWideKernelAvailable();
// The same sums as yinDifferenceWide, bit for bit, in AVX-512 registers; call
// only where yinWide512KernelAvailable() says so.
void yinDifferenceWide512(const float* newest, int window, int maxLag, float* out);
bool yinWide512KernelAvailable();
// The widest kernel this processor runs (chosen once).
YinDifferenceFn fastestYinDifference();
