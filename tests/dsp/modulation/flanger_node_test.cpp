// The flanger: the delay its sweep sets, the dry pass-through at Mix 0, the
// notch-depth estimate and a feedback loop that cannot run away.
#include "engine/dsp/modulation/flanger_node.h"

#include <gtest/gtest.h>

#include "tests/dsp/modulation/signals.h"

namespace flanger_node_test {

using namespace modulation_test;

namespace {
std::unique_ptr<FlangerNode> preparedFlanger() {
    auto node = std::make_unique<FlangerNode>(4);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}
}  // namespace

TEST(FlangerNode, AtDepthZeroTheEchoTrailsByManualPlusOneSample) {
    for (float manualMs : {1.5f, 5.0f, 10.0f}) {
        SCOPED_TRACE(manualMs);
        auto node = preparedFlanger();
        node->setParameter(FlangerNode::kDepth, 0.0f);
        node->setParameter(FlangerNode::kFeedback, 0.0f);
        node->setParameter(FlangerNode::kMix, 100.0f);
        node->setParameter(FlangerNode::kManual, manualMs);
        std::vector<float> x = impulse(kBlock * 4, 2, 100);
        runBlocks(*node, x, 2);
        const int expected = 100 + int(std::lround(manualMs * 48.0f)) + 1;
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(loudestFrame(x, 2, ch), expected) << ch;
            EXPECT_NEAR(x[size_t(expected) * 2 + ch], 1.0f, 1e-5f) << ch;
        }
        NodeTelemetry t;
        ASSERT_TRUE(node->snapshotTelemetry(t));
        EXPECT_NEAR(t.flangerDelayMs, manualMs, 1e-4f);
        EXPECT_NEAR(t.flangerDelayMaxMs, manualMs, 1e-4f);
    }
}

TEST(FlangerNode, MixZeroPassesTheInputExactly) {
    auto node = preparedFlanger();
    node->setParameter(FlangerNode::kMix, 0.0f);
    node->setParameter(FlangerNode::kFeedback, 95.0f);
    const std::vector<float> in = noise(kRate / 2, 2, 0.8f);
    std::vector<float> out = in;
    runBlocks(*node, out, 2);
    EXPECT_EQ(out, in);
}

TEST(FlangerNode, NotchDepthAndSweepRangeInTelemetry) {
    const struct {
        float mix, feedback, notchDb;
    } cases[] = {
        {50, 0, -60.0f},      // complete cancellation, floored
        {0, 0, 0.0f},         // dry only
        {100, 0, 0.0f},       // wet only
        {50, 50, -15.563f},   // |0.5 - 0.5 / 1.5|
        {50, -95, 19.554f},   // |0.5 - 0.5 / 0.05|: negative feedback is taken as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mix " << c.mix << ", feedback " << c.feedback);
        auto node = preparedFlanger();
        node->setParameter(FlangerNode::kMix, c.mix);
        node->setParameter(FlangerNode::kFeedback, c.feedback);
        node->setParameter(FlangerNode::kManual, 2.0f);
        node->setParameter(FlangerNode::kDepth, 50.0f);
        std::vector<float> x = noise(kBlock, 2, 0.1f);
        node->process(x.data(), kBlock, 2, kRate);
        NodeTelemetry t;
        ASSERT_TRUE(node->snapshotTelemetry(t));
        EXPECT_EQ(t.type, 18);
        EXPECT_NEAR(t.flangerNotchDepthDb, c.notchDb, 1e-2f);
        EXPECT_NEAR(t.flangerFeedback, c.feedback / 100.0f, 1e-6f);
        EXPECT_NEAR(t.flangerDelayMinMs, 2.0f, 1e-4f);
        EXPECT_NEAR(t.flangerDelayMaxMs, 2.0f + 4.5f, 1e-4f);  // half of the 9 ms full depth
        EXPECT_GE(t.flangerDelayMs, t.flangerDelayMinMs);
        EXPECT_LE(t.flangerDelayMs, t.flangerDelayMaxMs);
    }
}

TEST(FlangerNode, FullFeedbackStaysBoundedAndDecaysAfterTheInputStops) {
    for (float feedback : {95.0f, -95.0f}) {
        SCOPED_TRACE(feedback);
        auto node = preparedFlanger();
        node->setParameter(FlangerNode::kFeedback, feedback);
        node->setParameter(FlangerNode::kMix, 100.0f);
        std::vector<float> x = noise(kRate, 2, 1.0f);
        x.resize(size_t(kRate) * 2 * 4, 0.0f);  // three seconds of silence after a loud second
        runBlocks(*node, x, 2);
        for (float v : x) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 25.0f) << v;
        EXPECT_LT(rms(x, 2, 0, kRate * 3, kRate * 4), 1e-3);
    }
}

// Settled blocks read, saturate and write four frames at a time where no
// frame can hear another; blocks of three frames never do. Both must give
// the same samples, bit for bit, at the shortest and a longer delay.
TEST(FlangerNode, FourFramesAtATimeGiveTheFrameByFrameSamples) {
    for (float manualMs : {0.1f, 4.0f}) {
        SCOPED_TRACE(manualMs);
        FlangerNode whole(1), threes(1);
        for (FlangerNode* n : {&whole, &threes}) {
            n->sampleRate = kRate;
            n->prepare(kRate);
            n->setParameter(FlangerNode::kManual, manualMs);
            n->setParameter(FlangerNode::kFeedback, -80.0f);
            n->setParameter(FlangerNode::kRate, 7.0f);
        }
        const std::vector<float> in = noise(kRate / 2, 2, 0.8f);
        std::vector<float> a = in, b = in;
        runBlocks(whole, a, 2, 480);
        runBlocks(threes, b, 2, 3);
        ASSERT_NE(a, in);  // a node that never ran would pass the comparison below
        ASSERT_EQ(a, b);
    }
}

// A held delay longer than a stretch of frames reads, saturates, writes and
// mixes the whole stretch a stage at a time. Blocks must give single frames'
// samples bit for bit, each channel of a wider layout its own, and a mono run
// the left channel of a stereo one: at a stretch cut short by a short delay,
// the default delay and the longest, with the deepest, fastest sweep.
TEST(FlangerNode, StretchesGiveTheSingleFrameSamples) {
    const struct {
        float manualMs;
        int channels, block;
    } cases[] = {{0.25f, 2, 480}, {1.5f, 2, 97}, {1.5f, 1, 480}, {1.5f, 4, 256}, {10.0f, 3, 61}};
    auto swept = [](float manualMs) {
        auto node = preparedFlanger();
        node->setParameter(FlangerNode::kManual, manualMs);
        node->setParameter(FlangerNode::kDepth, 100.0f);
        node->setParameter(FlangerNode::kFeedback, 90.0f);
        node->setParameter(FlangerNode::kRate, 10.0f);
        return node;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.manualMs << " ms, " << c.channels << " channels, blocks of " << c.block);
        const std::vector<float> in = noise(kRate / 2, c.channels, 0.8f);
        std::vector<float> blocks = in, frames = in;
        runBlocks(*swept(c.manualMs), blocks, c.channels, c.block);
        runBlocks(*swept(c.manualMs), frames, c.channels, 1);
        ASSERT_EQ(blocks, frames);
        if (c.channels != 1) continue;
        std::vector<float> pair(in.size() * 2);
        for (size_t i = 0; i < in.size(); ++i) pair[2 * i] = pair[2 * i + 1] = in[i];
        runBlocks(*swept(c.manualMs), pair, 2, c.block);
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(pair[2 * i], blocks[i]) << "frame " << i;
    }
}

}  // namespace flanger_node_test
