#include "engine/dsp/primitives/stereo_peak_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace stereo_peak_meter_test {

namespace {

// Interleaved stereo bursts and silences at random lengths, the right side
// unlike the left, so rises land anywhere in a stretch.
std::vector<float> stereoBursts(int frames, uint32_t seed) {
    std::vector<float> x(size_t(frames) * 2);
    float level = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        if (seed % 97 == 0) level = (seed >> 8) % 3 == 0 ? 0.0f : float(seed >> 9) / 8388608.0f;
        x[i] = (i % 2 == 0 ? level : 0.5f * level) * (float((seed >> 4) & 0xffff) / 32768.0f - 1.0f);
    }
    return x;
}

void followSampleBySample(const std::vector<float>& x, float (&envelopes)[2], float fall) {
    for (size_t i = 0; i < x.size(); ++i) {
        const float m = std::isfinite(x[i]) ? std::fabs(x[i]) : 0.0f;
        float& e = envelopes[i % 2];
        e = m > e ? m : m + (e - m) * fall;
    }
}

}  // namespace

// Block lengths around the sixteen-way split, from envelopes above, below and
// at zero, with a non-finite sample among them, against followers taken one
// sample at a time; the gain form also leaves every product as the plain
// float multiply would.
TEST(StereoPeakMeter, MatchesTheSampleBySampleFollowersWithinTheirBound) {
    const float fall = std::exp(-1.0f / 480.0f);
    const float left = 0.7f, right = -1.3f;
    for (int frames : {0, 1, 15, 16, 17, 33, 64, 479, 480, 1440}) {
        for (uint32_t seed = 1; seed < 25; ++seed) {
            SCOPED_TRACE(testing::Message() << frames << " frames, seed " << seed);
            std::vector<float> x = stereoBursts(frames, seed);
            if (frames > 40) x[77] = std::numeric_limits<float>::quiet_NaN();
            const float start[2] = {seed % 3 == 0 ? 0.0f : 0.9f, 0.01f * float(seed)};

            float metered[2] = {start[0], start[1]}, expected[2] = {start[0], start[1]};
            followStereoPeaks(x.data(), frames, metered, fall);
            followSampleBySample(x, expected, fall);
            for (int c = 0; c < 2; ++c) EXPECT_NEAR(metered[c], expected[c], 2e-6f * expected[c] + 1e-30f) << c;

            std::vector<float> y = x;
            float gained[2] = {start[0], start[1]}, gainedExpected[2] = {start[0], start[1]};
            applyStereoGainAndMeter(y.data(), frames, left, right, gained, fall);
            std::vector<float> products = x;
            for (size_t i = 0; i < products.size(); ++i) products[i] *= i % 2 == 0 ? left : right;
            for (size_t i = 0; i < y.size(); ++i) {
                if (!std::isnan(products[i])) {
                    ASSERT_EQ(y[i], products[i]) << i;
                }
            }
            followSampleBySample(products, gainedExpected, fall);
            for (int c = 0; c < 2; ++c)
                EXPECT_NEAR(gained[c], gainedExpected[c], 2e-6f * gainedExpected[c] + 1e-30f) << c;
        }
    }
}

}  // namespace stereo_peak_meter_test
