// The vowel filter: where its formant peaks land, where the position settles
// in each mode, its telemetry, the mix and its handling of broken input.
#include "engine/dsp/colour/vowel_filter_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/dsp/colour/tone_measure.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace vowel_filter_node_test {

using namespace dynamics_test;
using colour_test::amplitudeAt;

namespace {
float positionOf(VowelFilterNode& node) {
    NodeTelemetry t;
    EXPECT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.type, 35);
    return t.vowelFilterPosition;
}
}  // namespace

TEST(VowelFilterNode, VowelFiftyInFixedModePeaksAtTheThirdShapesFormants) {
    VowelFilterNode node(1);
    node.setParameter(VowelFilterNode::kMode, 0);
    node.setParameter(VowelFilterNode::kVowel, 50);
    node.setParameter(VowelFilterNode::kDrive, 0);
    // Each formant with a neighbour below and above; one quiet multi-tone so
    // the loudness match is the same for all of them. The weak second formant
    // (gain 0.03) stands only a little above the third one's skirt.
    const struct {
        double below, peak, above;
    } formants[] = {{200, 250, 300}, {1600, 1750, 1900}, {2450, 2600, 2750}};
    const int frames = kRate;
    std::vector<float> x(size_t(frames), 0.0f);
    for (const auto& f : formants)
        for (double hz : {f.below, f.peak, f.above})
            for (int i = 0; i < frames; ++i) x[size_t(i)] += float(0.002 * std::sin(2.0 * M_PI * hz * i / kRate));
    runBlocks(node, x, 1);
    EXPECT_NEAR(positionOf(node), 2.0f, 1e-4f);
    for (const auto& f : formants) {
        const double peak = amplitudeAt(x, 1, 0, f.peak, kRate / 2, kRate / 2);
        EXPECT_GT(peak, 1.25 * amplitudeAt(x, 1, 0, f.below, kRate / 2, kRate / 2)) << f.peak;
        EXPECT_GT(peak, 1.25 * amplitudeAt(x, 1, 0, f.above, kRate / 2, kRate / 2)) << f.peak;
    }
}

TEST(VowelFilterNode, PositionSettlesWhereEachModeSendsIt) {
    const struct {
        float mode, vowel;
        bool silent;
        float position;
    } cases[] = {
        {1, 0, true, 4.0f},    // envelope mode on silence rests on the last shape
        {1, 75, true, 4.0f},   // whatever the vowel
        {0, 50, false, 2.0f},  // fixed mode takes the vowel as it is
        {0, 100, true, 4.0f},
        {1.4f, 25, false, -1.0f},  // a loud voice moves toward the vowel (checked below)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " vowel " << c.vowel);
        VowelFilterNode node(1);
        node.setParameter(VowelFilterNode::kMode, c.mode);
        node.setParameter(VowelFilterNode::kVowel, c.vowel);
        std::vector<float> x = c.silent ? std::vector<float>(size_t(kRate) / 2, 0.0f) : tone(kRate / 2, 1, 220.0, 0.8f);
        runBlocks(node, x, 1);
        const float p = positionOf(node);
        if (c.position >= 0.0f) {
            EXPECT_NEAR(p, c.position, 1e-3f);
        } else {
            // 4 + 0.8 (1 - e^(-12 env)) (1 - 4): well below 4, not below 1.6.
            EXPECT_LT(p, 2.5f);
            EXPECT_GT(p, 1.6f);
        }
    }
    // The oscillator sweeps around the vowel by up to twice the depth.
    VowelFilterNode sweep(1);
    sweep.setParameter(VowelFilterNode::kMode, 2);
    sweep.setParameter(VowelFilterNode::kVowel, 50);
    sweep.setParameter(VowelFilterNode::kRate, 1);
    float low = 9, high = -9;
    std::vector<float> y = tone(kRate, 1, 220.0, 0.3f);
    for (int at = 0; at < kRate; at += 480) {
        sweep.process(y.data() + at, 480, 1, kRate);
        const float p = positionOf(sweep);
        low = std::min(low, p), high = std::max(high, p);
    }
    EXPECT_LT(low, 0.6f);
    EXPECT_GT(high, 3.4f);
}

TEST(VowelFilterNode, MixZeroPassesExactlyAndBrokenInputGivesZeroAndResets) {
    VowelFilterNode dry(1);
    dry.setParameter(VowelFilterNode::kMix, 0);
    std::vector<float> x = tone(kBlock * 3, 2, 300.0, 0.5f);
    const std::vector<float> in = x;
    runBlocks(dry, x, 2);
    EXPECT_EQ(x, in);

    VowelFilterNode node(1);
    std::vector<float> y = tone(kBlock * 4, 2, 300.0, 0.5f);
    y[2 * 100] = std::numeric_limits<float>::quiet_NaN();
    y[2 * 101 + 1] = std::numeric_limits<float>::infinity();
    runBlocks(node, y, 2);
    EXPECT_EQ(y[2 * 100], 0.0f);
    EXPECT_EQ(y[2 * 101 + 1], 0.0f);
    EXPECT_EQ(node.rejectedSamples, 2u);
    for (size_t i = 2 * 102; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
    EXPECT_GT(amplitudeAt(y, 2, 0, 300.0, kBlock * 3, kBlock), 0.01) << "the node still sounds";
}

TEST(VowelFilterNode, ChannelsFromTwoUpAndEmptyCallsAreLeftAlone) {
    VowelFilterNode node(1);
    std::vector<float> x = tone(kBlock, 3, 300.0, 0.5f);
    const std::vector<float> in = x;
    node.process(x.data(), kBlock, 3, 0);
    node.process(x.data(), 0, 3, kRate);
    EXPECT_EQ(x, in);
    node.process(x.data(), kBlock, 3, kRate);
    for (size_t f = 0; f < size_t(kBlock); ++f) ASSERT_EQ(x[f * 3 + 2], in[f * 3 + 2]);
    EXPECT_NE(x, in);
}

}  // namespace vowel_filter_node_test
