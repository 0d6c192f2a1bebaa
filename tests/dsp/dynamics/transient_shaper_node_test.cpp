// The transient shaper: neutral settings, the onset boost and its return,
// sustain, mix, the output guard and telemetry.
#include "engine/dsp/dynamics/transient_shaper_node.h"

#include <gtest/gtest.h>

#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"

using namespace dynamics_test;

namespace {

// Silence, then a level switched on at once: a sharp onset.
std::vector<float> onset(int channels, double hz = 0.0, float peak = 0.5f) {
    std::vector<float> x = tone(kRate, channels, hz, peak);
    std::fill(x.begin(), x.begin() + 4800 * channels, 0.0f);
    return x;
}

NodeTelemetry telemetryOf(TransientShaperNode& node) {
    NodeTelemetry t;
    node.snapshotTelemetry(t);
    return t;
}

}  // namespace

TEST(TransientShaperNode, NeutralSettingsAreBitExactWhateverTheMix) {
    for (float mixPercent : {100.0f, 50.0f, 0.0f}) {
        SCOPED_TRACE(mixPercent);
        TransientShaperNode node(1);
        node.setParameter(TransientShaperNode::kMix, mixPercent);
        node.setParameter(TransientShaperNode::kSensitivity, 3.0f);
        std::vector<float> x = onset(2, 220.0);
        const std::vector<float> in = x;
        runBlocks(node, x, 2);
        EXPECT_EQ(x, in);
    }
}

TEST(TransientShaperNode, AttackBoostRisesDuringTheOnsetAndReturnsToUnity) {
    TransientShaperNode node(1);
    node.setParameter(TransientShaperNode::kAttack, 100.0f);
    std::vector<float> warm(size_t(kRate / 10), 0.0f);
    runBlocks(node, warm, 1);  // the attack control glides to +12 dB
    std::vector<float> x = onset(1);
    const std::vector<float> in = x;
    runBlocks(node, x, 1);
    double peakBoost = 0.0;
    for (size_t i = 4800; i < 4800 + 2400; ++i) peakBoost = std::max(peakBoost, ratioDb(x[i], in[i]));
    EXPECT_GT(peakBoost, 11.0) << "the onset is lifted toward +12 dB";
    EXPECT_LE(peakBoost, 12.0 + 1e-4);
    EXPECT_NEAR(ratioDb(x.back(), in.back()), 0.0, 0.05);
    const NodeTelemetry t = telemetryOf(node);
    EXPECT_LT(t.transientShaperOnsetWeight, 0.01f) << "the envelopes have met again";
    EXPECT_NEAR(t.transientShaperGainDb, 0.0f, 0.2f);
    EXPECT_NEAR(t.transientShaperLevelDb, 20 * std::log10(0.5), 0.01f);
}

TEST(TransientShaperNode, SustainGainAppliesOnceTheSoundIsSteady) {
    TransientShaperNode node(1);
    node.setParameter(TransientShaperNode::kSustain, -50.0f);
    std::vector<float> x = tone(kRate, 1, 0.0, 0.5f);
    runBlocks(node, x, 1);
    EXPECT_NEAR(ratioDb(x.back(), 0.5f), -6.0, 0.01);
}

TEST(TransientShaperNode, MixZeroIsImmediateAndOtherMixesGlide) {
    const struct {
        float mixPercent;
        bool dryAtOnce;
    } cases[] = {{0.0f, true}, {10.0f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mixPercent);
        TransientShaperNode node(1);
        node.setParameter(TransientShaperNode::kSustain, -100.0f);
        std::vector<float> x = tone(kRate / 2, 1, 0.0, 0.5f);
        runBlocks(node, x, 1);
        node.setParameter(TransientShaperNode::kMix, c.mixPercent);
        std::vector<float> next = tone(kBlock, 1, 0.0, 0.5f);
        node.process(next.data(), kBlock, 1, kRate);
        EXPECT_EQ(next[0] == 0.5f, c.dryAtOnce) << next[0];
    }
}

TEST(TransientShaperNode, UntrustedSamplesAreReplacedAndCounted) {
    TransientShaperNode node(1);
    node.setParameter(TransientShaperNode::kSustain, 100.0f);
    node.setParameter(TransientShaperNode::kAttack, 100.0f);
    std::vector<float> warm = tone(kRate / 2, 1, 0.0, 0.1f);
    runBlocks(node, warm, 1);
    // +12 dB of 3.0 is about 12: above the bound of 8, so the dry sample leaves.
    std::vector<float> x = {3.0f, std::nanf(""), 0.1f};
    node.process(x.data(), 3, 1, kRate);
    EXPECT_EQ(x[0], 3.0f);
    EXPECT_EQ(x[1], 0.0f);
    EXPECT_TRUE(std::isfinite(x[2]));
    EXPECT_EQ(node.rejectedSamples, 2u);
    // The envelopes carry on: steady input is back at +12 dB.
    std::vector<float> after = tone(kRate, 1, 0.0, 0.1f);
    runBlocks(node, after, 1);
    EXPECT_NEAR(ratioDb(after.back(), 0.1f), 12.0, 0.01);
}

TEST(TransientShaperNode, TelemetryReportsTheChannelWithTheStrongerOnset) {
    TransientShaperNode node(1);
    node.setParameter(TransientShaperNode::kAttack, 50.0f);
    std::vector<float> x = onset(3);
    for (size_t f = 0; f < x.size() / 3; ++f) x[f * 3] = 0.3f;  // channel 0 steady
    const std::vector<float> in = x;
    x.resize(size_t(4800 + 48) * 3);
    runBlocks(node, x, 3);
    const NodeTelemetry t = telemetryOf(node);
    EXPECT_EQ(t.type, 29);
    EXPECT_GT(t.transientShaperOnsetWeight, 0.5f) << "channel 1's onset, not channel 0's steady level";
    EXPECT_GT(t.transientShaperGainDb, 3.0f);
    for (size_t f = 0; f < x.size() / 3; ++f) ASSERT_EQ(x[f * 3 + 2], in[f * 3 + 2]) << "channel 2 untouched";
}

TEST(TransientShaperNode, TheFactoryMakesTypeTwentyNine) {
    std::unique_ptr<DspNode> node = makeDspNode(29, 4);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 29);
    EXPECT_EQ(node->latencySamples(kRate), 0);
}
