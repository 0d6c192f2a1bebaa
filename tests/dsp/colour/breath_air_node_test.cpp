// Breath-air: the exact, state-freezing off switch, the key that opens with
// the voice, the stereo width, the per-id noise and its telemetry.
#include "engine/dsp/colour/breath_air_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/dynamics/block_runner.h"

namespace breath_air_node_test {

using namespace dynamics_test;

// Feeds tones and silence through BreathAirNode and judges the noise it adds by comparing the
// buffer with a kept copy of the input or with a second node. Buffers are interleaved and
// overwritten in place, so a test that needs the dry signal copies it first. A node carries its
// state from one process call to the next, so two nodes can be compared exactly only if they are
// built with the same id and given matching calls. Telemetry is read after the audio whose levels
// it describes.
TEST(BreathAirNode, AmountZeroIsBitIdenticalAndFreezesEveryState) {
    const std::vector<float> voice = tone(kBlock * 6, 2, 220.0, 0.3f);
    BreathAirNode paused(4), straight(4);
    std::vector<float> a = voice, b = voice;
    paused.process(a.data(), kBlock * 2, 2, kRate);
    straight.process(b.data(), kBlock * 2, 2, kRate);
    EXPECT_EQ(a, b);

    // Just this node is given audio while Amount is 0. If its noise, key or filters moved on
    // during these blocks, the final comparison with the other node would fail.
    paused.setParameter(BreathAirNode::kAmount, 0);
    std::vector<float> during = tone(kBlock * 2, 2, 500.0, 0.5f);
    const std::vector<float> duringIn = during;
    runBlocks(paused, during, 2);
    EXPECT_EQ(during, duringIn);

    paused.setParameter(BreathAirNode::kAmount, 30);
    // The second node makes the same move to 0 and back to 30 but with no audio in between, so the
    // blocks run at 0 are the one difference left.
    straight.setParameter(BreathAirNode::kAmount, 0);
    straight.setParameter(BreathAirNode::kAmount, 30);
    // In stereo, kBlock * 4 samples is frame kBlock * 2, where the first run ended; kBlock * 4
    // more frames reach the end of the buffer.
    paused.process(a.data() + kBlock * 4, kBlock * 4, 2, kRate);
    straight.process(b.data() + kBlock * 4, kBlock * 4, 2, kRate);
    EXPECT_EQ(a, b) << "resumes exactly where it stopped";
}

TEST(BreathAirNode, KeyOpensWithTheVoiceAndStaysShutOnSilence) {
    BreathAirNode node(1);
    node.setParameter(BreathAirNode::kAmount, 100);
    std::vector<float> s(size_t(kRate) / 4 * 2, 0.0f);
    runBlocks(node, s, 2);
    for (float v : s) ASSERT_LT(std::fabs(v), 1e-12f);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.type, 30);
    EXPECT_LT(t.breathAirKeyGain, 1e-6f);
    EXPECT_LT(t.breathAirInputDb, -150.0f);

    std::vector<float> x = tone(kRate / 4, 2, 220.0, 0.5f);
    const std::vector<float> in = x;
    runBlocks(node, x, 2);
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_GT(t.breathAirKeyGain, 0.3f);
    EXPECT_LE(t.breathAirKeyGain, 0.32f);
    // A peak of 0.5 is -6.02 dB. The RMS of such a sine, -9.03 dB, would fall outside the 1.5 dB
    // allowed.
    EXPECT_NEAR(t.breathAirInputDb, 20.0f * std::log10(0.5f), 1.5f);
    double added = 0.0;
    for (size_t i = x.size() / 2; i < x.size(); ++i) added += std::fabs(x[i] - in[i]);
    EXPECT_GT(added / double(x.size() / 2), 1e-4);
}

TEST(BreathAirNode, WidthSetsHowDifferentTheChannelsNoiseIsAndIdsSetTheNoise) {
    const struct {
        float width;
        bool same;
    } cases[] = {{0, true}, {100, false}, {200, false}};
    for (const auto& c : cases) {
        BreathAirNode node(1);
        node.setParameter(BreathAirNode::kAmount, 100);
        node.setParameter(BreathAirNode::kWidth, c.width);
        const std::vector<float> dryTone = tone(kRate / 4, 2, 220.0, 0.5f);
        std::vector<float> x = dryTone;
        runBlocks(node, x, 2);
        // Identical input on both channels, so any difference is the noise's.
        double apart = 0.0, noise = 0.0;
        // x.size() / 2 is the frame count, so this covers the second half of the run, when the
        // width has had time to glide.
        for (size_t f = x.size() / 4; f < x.size() / 2; ++f) {
            apart = std::max(apart, double(std::fabs(x[2 * f] - x[2 * f + 1])));
            noise = std::max(noise, double(std::fabs(x[2 * f] - dryTone[2 * f])));
        }
        EXPECT_GT(noise, 0.0);
        // The width glides, so 0 is approached, not met.
        if (c.same) {
            EXPECT_LT(apart, 0.01 * noise) << "width " << c.width;
        } else {
            EXPECT_GT(apart, 0.2 * noise) << "width " << c.width;
        }
    }
    // A fresh node for each run makes the id the one thing that can change the noise between runs
    // of the same layout.
    auto run = [](uint32_t id, int channels) {
        BreathAirNode node(id);
        std::vector<float> x = tone(kRate / 8, channels, 220.0, 0.5f);
        runBlocks(node, x, channels);
        return x;
    };
    EXPECT_EQ(run(3, 2), run(3, 2));
    EXPECT_NE(run(3, 2), run(4, 2));
    // One channel: only channel 0 is written, keyed by itself.
    const std::vector<float> mono = run(3, 1), dry = tone(kRate / 8, 1, 220.0, 0.5f);
    EXPECT_NE(mono, dry);
}

TEST(BreathAirNode, LoudOutputsAreReplacedByTheDryAndCountedAndExtraChannelsPass) {
    BreathAirNode node(1);
    node.setParameter(BreathAirNode::kAmount, 100);
    // 7.99 lies just under the limit of 8, so a little noise near a peak is enough to force the
    // fallback, while the dry value put in its place still meets the bound.
    std::vector<float> x = tone(kRate / 4, 3, 220.0, 7.99f);
    for (size_t i = 2; i < x.size(); i += 3) x[i] = 0.25f;
    const std::vector<float> in = x;
    runBlocks(node, x, 3);
    EXPECT_GT(node.rejectedSamples, 0u);
    for (size_t f = 0; f < x.size() / 3; ++f) {
        ASSERT_LE(std::fabs(x[f * 3]), 8.0f);
        ASSERT_EQ(x[f * 3 + 2], 0.25f);
    }
}

}  // namespace breath_air_node_test
