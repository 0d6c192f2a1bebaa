// The gate: its floor, the attack-hold-release cycle, hysteresis, the
// downward-expansion curve, the detector's band limit and telemetry.
#include "engine/dsp/dynamics/gate_node.h"

#include <gtest/gtest.h>

#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace gate_node_test {

using namespace dynamics_test;

namespace {

// Gain the gate applied to every frame of a mono DC input.
std::vector<double> appliedGains(GateNode& node, const std::vector<float>& level) {
    // The node overwrites its buffer, so the copy keeps `level` intact for the division below. No
    // level may be 0, and the node keeps its state from one call to the next, which lets a test
    // run several phases.
    std::vector<float> x = level;
    runBlocks(node, x, 1);
    std::vector<double> gains(x.size());
    for (size_t i = 0; i < x.size(); ++i) gains[i] = double(x[i]) / double(level[i]);
    return gains;
}

// Builds a mono staircase of constant levels from pairs of frame count and dB. A finite dB value
// never becomes 0 in normal use, so the result suits the division in appliedGains.
std::vector<float> steps(std::initializer_list<std::pair<int, double>> parts) {
    std::vector<float> x;
    for (const auto& [frames, db] : parts) x.insert(x.end(), size_t(frames), dbToAmplitude(db));
    return x;
}

// The state is the one left by the latest processed block, so a test has to end a block inside the
// phase it wants to see.
int gateState(GateNode& node) {
    NodeTelemetry t;
    node.snapshotTelemetry(t);
    return t.gateState;
}

}  // namespace

TEST(GateNode, AQuietToneIsHeldAtTheNinetyDecibelFloor) {
    GateNode node(1);
    std::vector<float> x = tone(kRate, 2, 1000.0, dbToAmplitude(-70.0));
    const std::vector<float> in = x;
    runBlocks(node, x, 2);
    // The odd stride lands on the left and right samples in turn. Samples near a zero crossing are
    // skipped, because their ratio says little about the gain; the peak is about 3.16e-4, so 1e-4
    // keeps most of each cycle.
    for (size_t i = 0; i < x.size(); i += 97)
        if (std::fabs(in[i]) > 1e-4f) {
            ASSERT_NEAR(ratioDb(x[i], in[i]), -90.0, 0.01) << i;
        }
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.gateState, GateNode::kShowClosed);
    EXPECT_NEAR(t.gateGainDb, -90.0f, 0.01f);
    // The level meter shows the input, about -70 dB, and not the gated output some 90 dB lower.
    EXPECT_NEAR(t.gateLevelDbL, -70.0f, 0.1f);
}

// The burst of 2400 frames lasts 50 ms, well beyond the 48-frame attack, so the gate is fully open
// before the level drops back at frame 7200.
TEST(GateNode, ABurstOpensOverTheAttackHoldsThenReleasesToTheFloor) {
    GateNode node(1);
    const int start = 4800, burst = 2400;
    const std::vector<float> level = steps({{start, -70.0}, {burst, -20.0}, {kRate, -70.0}});
    const std::vector<double> g = appliedGains(node, level);

    // Opening: the first loud frame still has the floor, then 48 equal steps to unity.
    EXPECT_NEAR(g[start], 3.1623e-5, 1e-8);
    // The attack ramp is linear in amplitude, not in dB, so halfway through its 48 frames the gain
    // is 0.5.
    EXPECT_NEAR(g[start + 24], 24.0 / 48.0, 1e-3);
    EXPECT_LT(g[start + 47], 1.0);
    EXPECT_EQ(g[start + 48], 1.0);

    // The detector falls from -20 dB toward the -70 dB bed with its 10 ms
    // release; once under the -45 dB threshold the gate holds 100 ms, then
    // ramps to the floor over 150 ms.
    const int end = start + burst;
    // The detector's distance from the bed shrinks as exp(-n / 480). The share left at -45 dB is
    // (0.005623 - 0.000316) / (0.1 - 0.000316) = 0.0532, and 480 * ln(1 / 0.0532) rounds up to
    // 1408 frames. The threshold is therefore passed at frame 8608, and the release starts at
    // 13408.
    const double bed = dbToAmplitude(-70.0);
    const double fallShare = (dbToAmplitude(-45.0) - bed) / (0.1 - bed);
    const int belowThreshold = end + int(std::ceil(0.01 * kRate * std::log(1.0 / fallShare)));
    const int releaseStart = belowThreshold + 4800;
    // The margin of three frames on either side absorbs rounding in the computed crossing.
    EXPECT_EQ(g[size_t(releaseStart - 3)], 1.0);
    EXPECT_LT(g[size_t(releaseStart + 3)], 1.0);
    // The release is a linear ramp as well: 3600 of its 7200 frames bring the gain to about one
    // half.
    EXPECT_NEAR(g[size_t(releaseStart + 3600)], 0.5, 2e-3);
    EXPECT_NEAR(ratioDb(float(g[size_t(releaseStart + 7200 + 3)]), 1.0f), -90.0, 0.01);
}

// One node runs through all the rows, so their order and lengths matter. The 24 loud frames stop
// halfway through the attack. After the drop the detector needs about 1408 frames, so 2400 frames
// end inside the 4800-frame hold; 4800 more end about 992 frames into the 7200-frame release, and
// the last 9600 complete it.
TEST(GateNode, TelemetryFollowsTheStatesThroughOneCycle) {
    GateNode node(1);
    const struct {
        int frames;
        double db;
        int state;
    } cases[] = {
        {480, -70, GateNode::kShowClosed},    {24, -20, GateNode::kShowAttack},
        {480, -20, GateNode::kShowOpen},      {2400, -70, GateNode::kShowHolding},
        {4800, -70, GateNode::kShowRelease},  {9600, -70, GateNode::kShowClosed},
    };
    for (const auto& c : cases) {
        std::vector<float> x(size_t(c.frames), dbToAmplitude(c.db));
        node.process(x.data(), c.frames, 1, kRate);
        EXPECT_EQ(gateState(node), c.state) << c.frames << " frames at " << c.db;
    }
}

TEST(GateNode, HysteresisKeepsAnOpenGateOpenButDoesNotOpenAClosedOne) {
    // -50 dB sits between the -45 dB open and the -55 dB close threshold.
    GateNode closed(1);
    closed.setParameter(GateNode::kHysteresis, 10.0f);
    EXPECT_NEAR(appliedGains(closed, steps({{kRate, -50.0}})).back(), 3.1623e-5, 1e-8);

    // The 480 loud frames open the gate. The following second at -50 dB is far longer than hold
    // and release together, so a gain of exactly 1 shows that closing never began.
    GateNode open(2);
    open.setParameter(GateNode::kHysteresis, 10.0f);
    EXPECT_EQ(appliedGains(open, steps({{480, -20.0}, {kRate, -50.0}})).back(), 1.0);

    // With the hysteresis left at its default, -50 dB is already below the closing level, and the
    // gate is back near its floor by the end.
    GateNode none(3);
    EXPECT_LT(appliedGains(none, steps({{480, -20.0}, {kRate, -50.0}})).back(), 1e-4);
}

TEST(GateNode, ClosedGainFollowsRangeOrTheExpansionCurve) {
    // With the expander on, the closed gain is (ratio - 1) times the distance below the -45 dB
    // threshold, but not lower than Range. At -55 dB, ratio 3 gives -10 * 2 = -20 dB; at -70 dB,
    // ratio 4 would give -75 dB and stops at -30.
    const struct {
        float range, expander, ratio;
        double levelDb, gainDb;
    } cases[] = {
        {-20, 0, 2, -70, -20},  // the floor
        {0, 0, 2, -70, 0},      // no floor: the gate never attenuates
        {-90, 1, 2, -55, -10},  // 10 dB under the threshold at ratio 2
        {-90, 1, 3, -55, -20},
        {-30, 1, 4, -70, -30},  // the curve stops at Range
        {-90, 1, 1, -70, 0},    // ratio 1 is flat
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.range << " expander " << c.expander << " ratio " << c.ratio);
        GateNode node(1);
        node.setParameter(GateNode::kRange, c.range);
        node.setParameter(GateNode::kDownwardExpander, c.expander);
        node.setParameter(GateNode::kRatio, c.ratio);
        const double g = appliedGains(node, steps({{kRate, c.levelDb}})).back();
        EXPECT_NEAR(20.0 * std::log10(g), c.gainDb, 0.01);
    }
}

TEST(GateNode, ARangeChangeGlidesOverFifteenMilliseconds) {
    GateNode node(1);
    node.setParameter(GateNode::kRange, -40.0f);
    // These 480 frames are shorter than the 720-frame time constant, so the -40 dB set before the
    // first block has to apply at once for the later glide to start from 0.01.
    appliedGains(node, steps({{480, -70.0}}));
    node.setParameter(GateNode::kRange, -20.0f);
    const std::vector<double> g = appliedGains(node, steps({{2400, -70.0}}));
    const double from = 0.01, to = 0.1;
    // Frame 719 is the 720th, or 15 ms. The glide runs on the amplitude, so the gain there is
    // about 0.01 + 0.09 * 0.632 = 0.067.
    EXPECT_NEAR((g[719] - from) / (to - from), 1.0 - std::exp(-1.0), 1e-3);
}

TEST(GateNode, DetectorFiltersDecideWhichTonesOpenTheGate) {
    // Each tone is at -30 dB, 15 dB over the threshold, so the gate stays closed only where the
    // detector filter takes away more than that.
    const struct {
        float highPass, lowPass;
        double hz;
        bool opens;
    } cases[] = {
        {20, 20000, 60, true},    {500, 20000, 60, false}, {500, 20000, 4000, true},
        {20, 1000, 8000, false},  {20, 1000, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.highPass << "/" << c.lowPass << " Hz, tone " << c.hz);
        GateNode node(1);
        node.setParameter(GateNode::kSidechainHighPass, c.highPass);
        node.setParameter(GateNode::kSidechainLowPass, c.lowPass);
        std::vector<float> x = tone(kRate / 2, 1, c.hz, dbToAmplitude(-30.0));
        runBlocks(node, x, 1);
        EXPECT_EQ(gateState(node) != GateNode::kShowClosed, c.opens);
    }
}

TEST(GateNode, OneGainForEveryChannelAndMonoMirrorsChannelZero) {
    GateNode node(1);
    std::vector<float> x = tone(kBlock, 4, 0.0, dbToAmplitude(-70.0));
    node.process(x.data(), kBlock, 4, kRate);
    // Unlike pan in the gain utility, the gate's gain reaches channels 2 and 3 as well.
    for (float v : x) ASSERT_NEAR(ratioDb(v, dbToAmplitude(-70.0)), -90.0, 0.01);

    GateNode mono(2);
    std::vector<float> m = tone(kBlock, 1, 0.0, 0.5f);
    mono.process(m.data(), kBlock, 1, kRate);
    NodeTelemetry t;
    mono.snapshotTelemetry(t);
    EXPECT_EQ(t.gateLevelDbR, t.gateLevelDbL);
    EXPECT_EQ(t.gateDetectionDbR, t.gateDetectionDbL);
}

// The high-pass is raised because a recursive filter that takes in a NaN would keep it in its
// memory, and the detector could then never recover.
TEST(GateNode, ABadSampleDoesNotLeaveTheGateStuck) {
    GateNode node(1);
    node.setParameter(GateNode::kSidechainHighPass, 100.0f);
    std::vector<float> x = tone(kBlock, 2, 0.0, 0.5f);
    // Sample 6 is the left side of frame 3 and sample 9 the right side of frame 4, so each side
    // receives one bad value.
    x[6] = std::nanf("");
    x[9] = -INFINITY;
    node.process(x.data(), kBlock, 2, kRate);
    // Quiet input closes the gate again on time, and loud input reopens it.
    std::vector<float> quiet = tone(kRate, 2, 1000.0, dbToAmplitude(-70.0));
    // One second covers the 100 ms hold and the 150 ms release several times over, so a gate that
    // is still open here is stuck.
    runBlocks(node, quiet, 2);
    EXPECT_EQ(gateState(node), GateNode::kShowClosed);
    std::vector<float> loud = tone(kRate / 10, 2, 1000.0, 0.5f);
    runBlocks(node, loud, 2);
    EXPECT_EQ(gateState(node), GateNode::kShowOpen);
    for (float v : loud) ASSERT_TRUE(std::isfinite(v));
}

TEST(GateNode, TheFactoryMakesTypeOne) {
    std::unique_ptr<DspNode> node = makeDspNode(1, 3);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 1);
    EXPECT_EQ(node->latencySamples(kRate), 0);
    // A node without latency needs no store of delayed dry audio.
    EXPECT_TRUE(node->dryRing.empty());
}

}  // namespace gate_node_test
