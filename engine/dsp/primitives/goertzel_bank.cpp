#include "engine/dsp/primitives/goertzel_bank.h"

#include "engine/dsp/primitives/float_lanes.h"

namespace {
constexpr int kWidth = 4;
// Four vectors in flight hide the latency of each recurrence step and still
// leave registers for the coefficients.
constexpr int kVectorsPerPass = 8;
constexpr int kPassWidth = kWidth * kVectorsPerPass;

struct Pass {
    FloatLanes c[kVectorsPerPass], s1[kVectorsPerPass] = {}, s2[kVectorsPerPass] = {};

    // The same order as x + c s1 - s2 in scalar code, so rounding matches it.
    void feed(const float* samples, int count) {
        for (int i = 0; i < count; ++i) {
            const float x = samples[i];
            for (int v = 0; v < kVectorsPerPass; ++v) {
                const FloatLanes s = (x + c[v] * s1[v]) - s2[v];
                s2[v] = s1[v];
                s1[v] = s;
            }
        }
    }
};

void runPass(const float* ring, int length, int oldest, const float* coefficients, int lanes, GoertzelSums* sums) {
    Pass pass;
    for (int v = 0; v < kVectorsPerPass; ++v)
        for (int l = 0; l < kWidth; ++l) {
            const int k = v * kWidth + l;
            pass.c[v][l] = k < lanes ? coefficients[k] : 0.0f;
        }
    pass.feed(ring + oldest, length - oldest);
    pass.feed(ring, oldest);
    for (int k = 0; k < lanes; ++k) sums[k] = {pass.s1[k / kWidth][k % kWidth], pass.s2[k / kWidth][k % kWidth]};
}
}  // namespace

void runGoertzelBank(const float* ring, int length, int oldest, const float* coefficients, int count,
                     GoertzelSums* sums) {
    for (int first = 0; first < count; first += kPassWidth) {
        const int lanes = count - first < kPassWidth ? count - first : kPassWidth;
        runPass(ring, length, oldest, coefficients + first, lanes, sums + first);
    }
}
