// The downward and upward expanders: their static curves, ranges, knees and
// the start values of each mode.
#include "engine/dsp/dynamics/expander_node.h"

#include <gtest/gtest.h>

#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace expander_node_test {

using namespace dynamics_test;

namespace {

// At 0 Hz the input is a constant, so the last sample over the input level is the gain once two
// seconds have let it settle. The node keeps that gain, which the attack test uses as its starting
// point.
double settledGainDb(ExpanderNode& node, double levelDb) {
    const float in = dbToAmplitude(levelDb);
    std::vector<float> x = tone(2 * kRate, 2, 0.0, in);
    runBlocks(node, x, 2);
    return ratioDb(x.back(), in);
}

}  // namespace

TEST(ExpanderNode, StaticCurvesOfBothModes) {
    using Mode = ExpanderNode::Mode;
    // Outside the knee the gain is the distance from the threshold times ratio - 1, limited by the
    // range: -60 dB is 15 under and gives -15, while -80 is 35 under and stops at -24. At the
    // threshold a knee of 6 gives (ratio - 1) * 3 * 3 / (2 * 6) = 0.75 dB.
    const struct {
        Mode mode;
        float ratio, knee;
        double levelDb, gainDb;
    } cases[] = {
        // Downward: threshold -45, range 24.
        {Mode::Downward, 2, 6, -30, 0},
        {Mode::Downward, 2, 6, -45, -0.75},
        {Mode::Downward, 2, 6, -60, -15},
        {Mode::Downward, 2, 6, -80, -24},
        {Mode::Downward, 2, 0, -46, -1},
        {Mode::Downward, 2, 0, -45, 0},
        {Mode::Downward, 1, 6, -80, 0},
        // Upward: threshold -10, range 12.
        {Mode::Upward, 2, 6, -20, 0},
        {Mode::Upward, 2, 6, -10, 0.75},
        {Mode::Upward, 2, 6, -6, 4},
        {Mode::Upward, 3, 6, 0, 12},
        {Mode::Upward, 2, 0, -9, 1},
        {Mode::Upward, 1, 6, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " ratio " << c.ratio << " knee " << c.knee
                                        << " level " << c.levelDb);
        ExpanderNode node(1, c.mode);
        node.setParameter(ExpanderNode::kRatio, c.ratio);
        node.setParameter(ExpanderNode::kKnee, c.knee);
        EXPECT_NEAR(settledGainDb(node, c.levelDb), c.gainDb, 0.01);
    }
}

TEST(ExpanderNode, SilenceHoldsTheDownwardExpanderAtMinusRange) {
    ExpanderNode node(1, ExpanderNode::Mode::Downward);
    // Digital silence has no finite level in decibels, so the range is what stops the gain from
    // falling without end.
    std::vector<float> x(size_t(2 * kRate), 0.0f);
    runBlocks(node, x, 1);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_NEAR(t.expanderGainReductionDb, -24.0f, 0.01f);
    EXPECT_EQ(t.type, 10);
}

TEST(ExpanderNode, ARisingGainFollowsTheAttackTimeInBothModes) {
    // Downward: from -24 dB back to unity when the level jumps over the knee.
    ExpanderNode down(1, ExpanderNode::Mode::Downward);
    settledGainDb(down, -80.0);
    std::vector<float> x = tone(48, 1, 0.0, dbToAmplitude(-20.0));
    down.process(x.data(), 48, 1, kRate);
    const double floor = dbToAmplitude(-24.0);
    // 48 samples are 1 ms, one attack time constant, so the gain has covered about 63 % of the way
    // from 0.063 to 1. The way is measured in linear amplitude, not in decibels.
    EXPECT_NEAR((x.back() / dbToAmplitude(-20.0) - floor) / (1.0 - floor), 1.0 - std::exp(-1.0), 1e-3);
}

TEST(ExpanderNode, EachModeStartsFromItsOwnValuesAndClampsByTheSameTable) {
    std::unique_ptr<DspNode> up = makeDspNode(16, 2);
    std::unique_ptr<DspNode> down = makeDspNode(10, 3);
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(up->type(), 16);
    EXPECT_EQ(down->type(), 10);
    auto& upward = static_cast<ExpanderNode&>(*up);
    // Threshold -10, range 12: 0 dB at ratio 2 lifts by the full 10 dB.
    EXPECT_NEAR(settledGainDb(upward, 0.0), 10.0, 0.01);
    upward.setParameter(ExpanderNode::kRange, 100.0f);  // clamps to 48
    upward.setParameter(ExpanderNode::kThreshold, -100.0f);  // clamps to -80
    upward.setParameter(ExpanderNode::kRatio, 10.0f);
    // The input is 20 dB above the clamped threshold and ratio 10 asks for 20 * 9 = 180 dB, so the
    // range of 48 decides the result.
    EXPECT_NEAR(settledGainDb(upward, -60.0), 48.0, 0.01);

    NodeTelemetry t;
    up->snapshotTelemetry(t);
    EXPECT_EQ(t.type, 16);
    // The field is signed: a lift reads positive here, while the downward expander reads -24 in
    // silence.
    EXPECT_GT(t.expanderGainReductionDb, 47.9f);
}

}  // namespace expander_node_test
