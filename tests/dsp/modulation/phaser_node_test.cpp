// The phaser: stage counts and the notches they make, the feedback ceiling,
// and a rate change that resets it without a prepare.
#include "engine/dsp/modulation/phaser_node.h"

#include <gtest/gtest.h>

#include "tests/dsp/modulation/signals.h"

using namespace modulation_test;

TEST(PhaserNode, StagesSetTheNotchCountAndTheirFrequencies) {
    const struct {
        float stages;
        int notches;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stages);
        PhaserNode node(5);
        node.setParameter(PhaserNode::kStages, c.stages);
        node.setParameter(PhaserNode::kDepth, 0.0f);
        std::vector<float> x = noise(kBlock, 2, 0.1f);
        node.process(x.data(), kBlock, 2, kRate);
        NodeTelemetry t;
        ASSERT_TRUE(node.snapshotTelemetry(t));
        EXPECT_EQ(t.type, 19);
        EXPECT_EQ(t.phaserNotchCount, float(c.notches));
        const float fc = 200.0f * std::sqrt(10.0f);  // depth 0 parks the sweep at its centre
        EXPECT_NEAR(t.phaserFcHz, fc, 0.01f);
        const int stages = PhaserNode::stageCount(int(c.stages));
        for (int k = 0; k < 6; ++k) {
            const float expected = k < c.notches ? std::tan(float(2 * k + 1) * float(M_PI) / (2.0f * stages)) * fc : 0.0f;
            EXPECT_NEAR(t.phaserNotchHz[k], expected, 0.05f) << k;
            EXPECT_NEAR(t.phaserNotchMinHz[k], expected, 0.05f) << k;
        }
    }
}

TEST(PhaserNode, ASineAtTheFirstNotchIsCancelledAtHalfMix) {
    PhaserNode node(5);
    node.setParameter(PhaserNode::kDepth, 0.0f);
    node.setParameter(PhaserNode::kFeedback, 0.0f);
    node.setParameter(PhaserNode::kMix, 50.0f);
    const double notchHz = std::tan(M_PI / 8.0) * 200.0 * std::sqrt(10.0);  // four stages
    std::vector<float> x = tone(kRate, 2, notchHz, 0.5f);
    std::vector<float> between = tone(kRate, 2, notchHz * 2.3, 0.5f);
    runBlocks(node, x, 2);
    PhaserNode other(6);
    other.setParameter(PhaserNode::kDepth, 0.0f);
    other.setParameter(PhaserNode::kFeedback, 0.0f);
    other.setParameter(PhaserNode::kMix, 50.0f);
    runBlocks(other, between, 2);
    const double in = 0.5 / std::sqrt(2.0);
    EXPECT_LT(rms(x, 2, 0, kRate / 2, kRate), in * 0.03);  // under -30 dB
    EXPECT_GT(rms(between, 2, 0, kRate / 2, kRate), in * 0.5);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.phaserNotchDepthDb, -60.0f);
}

TEST(PhaserNode, FeedbackAboveNinetyPercentActsAsNinety) {
    const std::vector<float> in = noise(kRate / 4, 2, 0.5f);
    std::vector<float> a = in, b = in;
    PhaserNode at95(1), at90(1);
    at95.setParameter(PhaserNode::kFeedback, 95.0f);
    at90.setParameter(PhaserNode::kFeedback, 90.0f);
    runBlocks(at95, a, 2);
    runBlocks(at90, b, 2);
    EXPECT_EQ(a, b);
}

TEST(PhaserNode, ANewRateResetsTheStateAndCarriesOn) {
    // After blocks at 48 kHz, a block at 44.1 kHz sounds as from a fresh node.
    const std::vector<float> block = noise(kBlock, 2, 0.5f, 11);
    PhaserNode used(1), fresh(1);
    std::vector<float> warm = noise(kRate / 4, 2, 0.5f);
    runBlocks(used, warm, 2);
    std::vector<float> a = block, b = block;
    used.process(a.data(), kBlock, 2, 44100);
    fresh.process(b.data(), kBlock, 2, 44100);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, block);
}
