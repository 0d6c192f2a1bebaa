#include "engine/dsp/primitives/goertzel_bank.h"

#include "engine/dsp/primitives/float_lanes.h"

namespace {
constexpr int kWidth = 4;
// Up to eight vectors in flight hide the latency of each recurrence step; a
// smaller bank runs fewer rather than carrying idle lanes.
constexpr int kMostVectors = 8;

template <int Vectors>
struct Pass {
    FloatLanes c[Vectors], s1[Vectors] = {}, s2[Vectors] = {};

    // The same order as x + c s1 - s2 in scalar code, so rounding matches it.
    void feed(const float* samples, int count) {
        for (int i = 0; i < count; ++i) {
            const float x = samples[i];
            for (int v = 0; v < Vectors; ++v) {
                const FloatLanes s = (x + c[v] * s1[v]) - s2[v];
                s2[v] = s1[v];
                s1[v] = s;
            }
        }
    }
};

// Runs up to Vectors x 4 coefficients; returns how many it ran.
template <int Vectors>
int runPass(const float* ring, int length, int oldest, const float* coefficients, int count, GoertzelSums* sums) {
    const int lanes = count < Vectors * kWidth ? count : Vectors * kWidth;
    Pass<Vectors> pass;
    for (int v = 0; v < Vectors; ++v)
        for (int l = 0; l < kWidth; ++l) {
            const int k = v * kWidth + l;
            pass.c[v][l] = k < lanes ? coefficients[k] : 0.0f;
        }
    pass.feed(ring + oldest, length - oldest);
    pass.feed(ring, oldest);
    for (int k = 0; k < lanes; ++k) sums[k] = {pass.s1[k / kWidth][k % kWidth], pass.s2[k / kWidth][k % kWidth]};
    return lanes;
}
}  // namespace

void runGoertzelBank(const float* ring, int length, int oldest, const float* coefficients, int count,
                     GoertzelSums* sums) {
    for (int first = 0; first < count;) {
        const int left = count - first;
        if (left > kMostVectors * kWidth / 2)
            first += runPass<kMostVectors>(ring, length, oldest, coefficients + first, left, sums + first);
        else if (left > kMostVectors * kWidth / 4)
            first += runPass<kMostVectors / 2>(ring, length, oldest, coefficients + first, left, sums + first);
        else
            first += runPass<kMostVectors / 4>(ring, length, oldest, coefficients + first, left, sums + first);
    }
}
