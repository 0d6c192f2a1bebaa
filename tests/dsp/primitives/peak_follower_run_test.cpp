#include "engine/dsp/primitives/peak_follower_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace peak_follower_run_test {

namespace {

float followedSampleBySample(float envelope, const std::vector<float>& x, float fall) {
    for (float m : x) envelope = m > envelope ? m : m + (envelope - m) * fall;
    return envelope;
}

// Bursts and silences at random lengths, so rises land anywhere in a run.
std::vector<float> bursts(int count, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(count));
    float level = 0.0f;
    for (float& v : x) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        if (seed % 61 == 0) level = (seed >> 8) % 3 == 0 ? 0.0f : float(seed >> 9) / 8388608.0f;
        v = level * float((seed >> 4) & 0xffff) / 65536.0f;
    }
    return x;
}

}  // namespace

// Runs of every length around the four-way split, from envelopes above,
// below and at zero, against the follower taken one sample at a time.
TEST(PeakFollowerRun, MatchesTheSampleBySampleFollowerWithinItsBound) {
    const float fall = std::exp(-1.0f / 480.0f);
    for (int count : {0, 1, 3, 4, 5, 7, 64, 129, 480, 1440}) {
        for (uint32_t seed = 1; seed < 40; ++seed) {
            const std::vector<float> a = bursts(count, seed), b = bursts(count, seed * 7919u);
            const float start[2] = {seed % 3 == 0 ? 0.0f : 0.9f, 0.01f * float(seed)};
            float envelopes[2] = {start[0], start[1]};
            const float* const runs[2] = {a.data(), b.data()};
            followPeakRuns(envelopes, runs, count, fall);
            const float expected[2] = {followedSampleBySample(start[0], a, fall),
                                       followedSampleBySample(start[1], b, fall)};
            for (int e = 0; e < 2; ++e)
                EXPECT_NEAR(envelopes[e], expected[e], 2e-6f * expected[e] + 1e-30f) << count << " " << seed;
        }
    }
}

}  // namespace peak_follower_run_test
