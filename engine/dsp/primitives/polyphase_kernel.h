#pragma once
// The resampler's inner loop: every output frame of one block, each a row
// interpolated between two stored phases and applied to both sides of a
// stereo history, every term in double precision. Built for the baseline
// processor, AVX2 with FMA and AVX-512; the widest one is chosen at run time
// where the processor has it. Real-time: no allocation.
#include <cstdint>

// One block's work and where it stands.
struct PolyphaseRun {
    // (phases + 1) rows of taps widened to double, each padded with zeros to
    // `stride` (a whole number of 64-byte lines) and starting on a line.
    const double* rows = nullptr;
    uint32_t stride = 0;
    uint32_t phases = 0;
    uint32_t taps = 0;
    uint32_t halfTaps = 0;
    // Planar double histories: input frame j of the block (j >= -(taps - 1))
    // at [j + taps - 1], readable and finite for `stride` + 16 past the last.
    const double* left = nullptr;
    const double* right = nullptr;
    uint32_t frames = 0;    // input frames of the block
    double position = 0.0;  // fractional read position, advanced by the run
    double step = 1.0;
    float* output = nullptr;  // interleaved, `channels` a frame
    uint32_t channels = 2;
    uint32_t capacity = 0;  // output frames at most
};

// Produces output frames until the look-ahead runs out or the output is full;
// returns how many and leaves run.position at the next frame's position.
using PolyphaseRunFn = uint32_t (*)(PolyphaseRun& run);

uint32_t polyphaseRunBaseline(PolyphaseRun& run);
// Needs AVX2 and FMA; call only where wideKernelAvailable() says so.
uint32_t polyphaseRunWide(PolyphaseRun& run);
bool wideKernelAvailable();
// Needs AVX-512 (F and VL); call only where avx512KernelAvailable() says so.
uint32_t polyphaseRunAvx512(PolyphaseRun& run);
bool avx512KernelAvailable();
// The widest kernel this processor runs.
PolyphaseRunFn fastestPolyphaseRun();
