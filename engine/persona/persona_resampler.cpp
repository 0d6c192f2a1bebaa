/*
 * Resamples a stream by a windowed sinc read from a shared table. For each output, run() pulls
 * input into a ring until the position falls below 1, then weighs the ring's samples by their
 * distance. Ring and position persist between calls, so a stream can be fed in pieces; reset()
 * starts a new one.
 */
#include "engine/persona/persona_resampler.h"

#include <array>
#include <cmath>
#include <cstring>

namespace {
constexpr int kTableSize = 10001;
// Entries from here to the end stay zero from the array's initialisation.
constexpr int kKernelEnd = 9900;  // the Hann window closes 99 input samples out

std::array<float, kTableSize> buildTable() {
    std::array<float, kTableSize> t{};
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < kKernelEnd; ++i) {
        const double y = double(i) / 99.0;
        const double sinc = i == 0 ? 1.0 : std::sin(pi * y) / (pi * y);
        t[size_t(i)] = float(sinc * 0.5 * (1.0 + std::cos(pi * double(i) / double(kKernelEnd))));
    }
    return t;
}

inline float weightAt(const float* table, float x) noexcept {
    const float a = std::fabs(x);
    if (a <= 1.1754944e-38f) return 1.0f;
    // Keeps m + 1 within the table, whose last index is 10000. Entries lie 0.01 input samples
    // apart: a distance of 0.255 reads halfway between entries 25 and 26.
    if (a >= 100.0f) return 0.0f;
    const float scaled = 100.0f * a;
    const int m = int(std::floor(scaled));
    const float f = scaled - float(m);
    return table[m] + (table[m + 1] - table[m]) * f;
}
}  // namespace

const float* personaSincTable() noexcept {
    static const std::array<float, kTableSize> table = buildTable();
    return table.data();
}

void PersonaResampler::reset() noexcept {
    std::memset(history, 0, sizeof history);
    // Starting at 1 makes the first output take in a sample before it is computed.
    position_ = 1.0;
    writeIndex = 0;
}

void PersonaResampler::run(double step, float* output, int count, const float* source, int64_t& consumed) noexcept {
    const float* table = personaSincTable();
    for (int o = 0; o < count; ++o) {
        // With a step of 1.5 from a reset, the first three outputs take in 1, 1 and 2 samples.
        // `source` must hold all that the steps demand, as nothing here checks its end.
        while (position_ >= 1.0) {
            history[writeIndex] = source[consumed++];
            writeIndex = writeIndex + 1 == kHistory ? 0 : writeIndex + 1;
            position_ -= 1.0;
        }
        const float frac = float(1.0 - position_);
        int s = writeIndex;  // the oldest sample
        float sum = 0.0f;
        for (int k = -100; k <= 100; ++k) {
            sum += weightAt(table, float(k) + frac) * history[s];
            s = s + 1 == kHistory ? 0 : s + 1;
        }
        output[o] = sum;
        position_ += step;
    }
}
