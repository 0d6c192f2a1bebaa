// The compressor: its static curve, attack and release, the detector's band
// limit and monitor mode, telemetry and robustness against bad samples.
#include "engine/dsp/dynamics/compressor_node.h"

#include <gtest/gtest.h>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/primitives/biquad.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace compressor_node_test {

using namespace dynamics_test;

namespace {

// Steady-state gain in dB that the compressor applies to DC at `levelDb`.
double settledGainDb(CompressorNode& node, double levelDb) {
    const float in = dbToAmplitude(levelDb);
    // DC keeps the detector level constant, so the gain has no ripple, and one second is far
    // longer than the attack and release. The node keeps its state, so a second call starts from
    // the gain the first one left.
    std::vector<float> x = tone(kRate, 2, 0.0, in);
    runBlocks(node, x, 2);
    return ratioDb(x.back(), in);
}

}  // namespace

// Above the knee the gain is (level - threshold) * (1/ratio - 1): at -6 dB that is 12 * -2/3 = -8
// dB. The 6 dB knee spans -21 to -15 dB and bends as (level + 21)^2 / 12 * -2/3, which gives 0 at
// its foot, -0.5 at -18 and -2 at its top, where it meets the straight line.
TEST(CompressorNode, StaticCurveFollowsThresholdKneeRatioAndMakeup) {
    const struct {
        float ratio, knee, makeup;
        double levelDb, gainDb;
    } cases[] = {
        // Defaults: threshold -18, knee 6, ratio 3.
        {3, 6, 0, -40.0, 0.0},
        {3, 6, 0, -21.0, 0.0},
        {3, 6, 0, -18.0, -0.5},
        {3, 6, 0, -15.0, 3.0 * -2.0 / 3.0},
        {3, 6, 0, -6.0, 12.0 * -2.0 / 3.0},
        {3, 6, 0, 0.0, 18.0 * -2.0 / 3.0},
        // A hard knee bends at the threshold itself.
        {3, 0, 0, -18.0, 0.0},
        {3, 0, 0, -17.0, -2.0 / 3.0},
        // Ratio 1 never reduces.
        {1, 6, 0, 0.0, 0.0},
        {20, 6, 0, -8.0, 10.0 * (1.0 / 20.0 - 1.0)},
        // Make-up gain lifts the whole curve.
        {3, 6, 6, -40.0, 6.0},
        {3, 6, 6, -6.0, 6.0 - 8.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " knee " << c.knee << " level " << c.levelDb);
        // Each case has its own node, so neither gain nor parameters carry over.
        CompressorNode node(1);
        node.setParameter(CompressorNode::kRatio, c.ratio);
        node.setParameter(CompressorNode::kKnee, c.knee);
        node.setParameter(CompressorNode::kMakeupGain, c.makeup);
        EXPECT_NEAR(settledGainDb(node, c.levelDb), c.gainDb, 0.01);
    }
}

TEST(CompressorNode, AttackAndReleaseGlideTheGainOverTheirTimes) {
    CompressorNode node(1);
    node.setParameter(CompressorNode::kAttack, 10.0f);
    node.setParameter(CompressorNode::kRelease, 100.0f);
    const float loud = dbToAmplitude(0.0);
    // 0 dB lies 18 dB above the threshold, so the gain settles at -12 dB, a factor of about 0.251.
    const double settled = std::pow(10.0, (18.0 * -2.0 / 3.0) / 20.0);

    // Ten milliseconds after a step up the gain has covered 1 - 1/e of its way down.
    std::vector<float> x = tone(480, 1, 0.0, loud);
    // 480 frames are exactly 10 ms, one attack time, so the last sample shows the gain after one
    // time constant.
    node.process(x.data(), 480, 1, kRate);
    // The share is taken in linear gain, not in dB: 0 at unity and 1 at the settled factor. A
    // share of 0.632 means a gain near 0.527.
    const double attackShare = (1.0 - x.back() / loud) / (1.0 - settled);
    EXPECT_NEAR(attackShare, 1.0 - std::exp(-1.0), 0.01);

    // After settling, silence releases it: 100 ms for 1 - 1/e of the way back.
    x = tone(kRate, 1, 0.0, loud);
    runBlocks(node, x, 1);
    ASSERT_NEAR(x.back() / loud, settled, 1e-4);
    // -60 dB is far below the knee, so the gain heads back to unity, yet it is not zero, so output
    // divided by input still yields the gain.
    const float quiet = dbToAmplitude(-60.0);
    x = tone(4800, 1, 0.0, quiet);
    runBlocks(node, x, 1);
    // The detector's 10 ms peak fall delays the start of the release a little.
    const double releaseShare = (x.back() / quiet - settled) / (1.0 - settled);
    // A full time constant would give 0.632. The detector's slower fall keeps the share below
    // that, and the lower bound limits how much delay is accepted.
    EXPECT_GT(releaseShare, 0.55);
    EXPECT_LT(releaseShare, 1.0 - std::exp(-1.0));
}

// Compares the monitored output, sample by sample, with a reference high-pass run over the same
// input. Channel 0 mixes a tone below the cutoff with one above it, channel 1 has only a low tone,
// and channel 2 holds a constant that must come through untouched.
TEST(CompressorNode, MonitorModeOutputsOnlyTheHighPassedDetectorSignal) {
    CompressorNode node(1);
    node.setParameter(CompressorNode::kSidechainHighPass, 2000.0f);
    node.setMonitorMode(CompressorNode::kMonitorDetector);
    const int frames = 4800, channels = 3;
    std::vector<float> in(size_t(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        in[size_t(i) * 3] = float(0.5 * std::sin(2 * M_PI * 100 * t) + 0.25 * std::sin(2 * M_PI * 6000 * t));
        in[size_t(i) * 3 + 1] = float(0.5 * std::sin(2 * M_PI * 150 * t));
        in[size_t(i) * 3 + 2] = 0.75f;
    }
    std::vector<float> out = in;
    runBlocks(node, out, channels);

    BiquadCoeffs hp;
    designHighPassBiquad(hp, 2000.0f, 0.70710677f, float(kRate));
    // A biquad remembers past samples, so each channel needs its own state, and the reference must
    // run from the first frame in order to stay in step with the node.
    BiquadState s[2];
    double tailPeak[2] = {0, 0};
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float want = runBiquad(hp, s[c], in[size_t(i) * 3 + size_t(c)]);
            ASSERT_NEAR(out[size_t(i) * 3 + size_t(c)], want, 1e-6f) << i;
            // Only the second half counts towards the peak, which leaves out the filter's starting
            // transient.
            if (i > frames / 2) tailPeak[c] = std::max(tailPeak[c], double(std::fabs(out[size_t(i) * 3 + size_t(c)])));
        }
        ASSERT_EQ(out[size_t(i) * 3 + 2], 0.75f) << "channel 2 is not the detector's";
    }
    EXPECT_NEAR(tailPeak[0], 0.25, 0.03) << "the 6 kHz part passes, the 100 Hz part is gone";
    EXPECT_LT(tailPeak[1], 0.01);
}

// The tone peaks at 0 dB, well over the default threshold, so exact equality also shows that
// monitoring applies no gain reduction.
TEST(CompressorNode, MonitorModeWithoutDetectorFiltersPassesTheInput) {
    CompressorNode node(1);
    node.setMonitorMode(1);
    std::vector<float> x = tone(4800, 2, 440.0, 1.0f);
    const std::vector<float> in = x;
    runBlocks(node, x, 2);
    EXPECT_EQ(x, in);
}

TEST(CompressorNode, OnlyMonitorModesZeroAndOneAreAccepted) {
    CompressorNode node(1);
    NodeTelemetry t;
    for (int mode : {2, -1, 7}) {
        // Mode 1 is set again before each bad value, so a value that was stored, or that fell back
        // to 0, would show in the telemetry.
        node.setMonitorMode(1);
        node.setMonitorMode(mode);
        ASSERT_TRUE(node.snapshotTelemetry(t));
        EXPECT_EQ(t.compressorMonitorMode, 1) << mode;
    }
    node.setMonitorMode(0);
    node.snapshotTelemetry(t);
    EXPECT_EQ(t.compressorMonitorMode, 0);
}

// Runs the same full-scale 60 Hz tone with two cutoffs. With 2000 Hz the detector sees it about 61
// dB lower, since (60/2000)^2 is 0.0009, which is far below the knee, so there is almost no
// reduction.
TEST(CompressorNode, DetectorHighPassIgnoresLowRumble) {
    for (const float highPass : {20.0f, 2000.0f}) {
        SCOPED_TRACE(highPass);
        CompressorNode node(1);
        node.setParameter(CompressorNode::kSidechainHighPass, highPass);
        std::vector<float> x = tone(kRate, 1, 60.0, 1.0f);
        runBlocks(node, x, 1);
        NodeTelemetry t;
        node.snapshotTelemetry(t);
        if (highPass == 20.0f)
            EXPECT_LT(t.compressorGainReductionDb, -10.0f);
        else
            EXPECT_GT(t.compressorGainReductionDb, -0.1f);
    }
}

TEST(CompressorNode, TelemetryReportsEachChannelAndMonoMirrorsChannelZero) {
    CompressorNode node(4);
    std::vector<float> x(size_t(kBlock) * 2);
    // The channels differ by a factor of two, about -6 and -12 dB, so swapped or merged levels
    // would be noticed.
    for (int i = 0; i < kBlock; ++i) x[size_t(i) * 2] = 0.5f, x[size_t(i) * 2 + 1] = 0.25f;
    node.process(x.data(), kBlock, 2, kRate);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.nodeId, 4u);
    EXPECT_EQ(t.type, 2);
    EXPECT_NEAR(t.compressorLevelDbL, 20 * std::log10(0.5), 1e-3);
    EXPECT_NEAR(t.compressorLevelDbR, 20 * std::log10(0.25), 1e-3);
    EXPECT_NEAR(t.compressorDetectionDb, t.compressorLevelDbL, 1e-3);
    EXPECT_LT(t.compressorGainReductionDb, 0.0f);

    // t still holds the unequal stereo levels, so the equality below can only come from the mono
    // node's own snapshot.
    CompressorNode mono(5);
    std::vector<float> m(kBlock, 0.1f);
    mono.process(m.data(), kBlock, 1, kRate);
    mono.snapshotTelemetry(t);
    EXPECT_EQ(t.compressorLevelDbR, t.compressorLevelDbL);
    EXPECT_EQ(t.compressorDetectionDbR, t.compressorDetectionDbL);
}

TEST(CompressorNode, ABadSampleDoesNotLeaveTheDetectorBroken) {
    CompressorNode node(1);
    node.setParameter(CompressorNode::kSidechainHighPass, 200.0f);
    std::vector<float> x = tone(kBlock, 2, 0.0, 0.1f);
    // In interleaved stereo, indices 10 and 11 are the left and right samples of frame 5, so both
    // channels' detectors are hit at once.
    x[10] = std::nanf("");
    x[11] = INFINITY;
    node.process(x.data(), kBlock, 2, kRate);
    // The high-pass is recursive, so a NaN kept in its state would spoil every later sample. A
    // loud tone well above the 200 Hz cutoff shows both that the output stays finite and that the
    // detector still drives the gain.
    x = tone(kRate, 2, 1000.0, 1.0f);
    runBlocks(node, x, 2);
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
    NodeTelemetry t;
    node.snapshotTelemetry(t);
    EXPECT_TRUE(std::isfinite(t.compressorDetectionDb));
    EXPECT_LT(t.compressorGainReductionDb, -10.0f) << "the compressor still works";
}

TEST(CompressorNode, ParametersClampToTheirRangesAndUnknownIndicesAreIgnored) {
    CompressorNode node(1);
    node.setParameter(CompressorNode::kRatio, 0.2f);  // below 1: no compression
    node.setParameter(-1, 5.0f);
    node.setParameter(CompressorNode::kParamCount, 5.0f);
    // A ratio clamped to 1 makes the slope 1/ratio - 1 zero, so even 0 dB passes unchanged.
    EXPECT_NEAR(settledGainDb(node, 0.0), 0.0, 1e-6);
    node.setParameter(CompressorNode::kThreshold, std::nanf(""));  // NaN stores the maximum, 0 dB
    node.setParameter(CompressorNode::kRatio, 3.0f);
    // With the threshold at 0 dB the knee begins at -3 dB, so -6 dB is left alone, while 0 dB sits
    // at the knee's centre and loses 0.5 dB.
    EXPECT_NEAR(settledGainDb(node, -6.0), 0.0, 0.01);
    EXPECT_NEAR(settledGainDb(node, 0.0), -0.5, 0.01);
}

TEST(CompressorNode, TheFactoryMakesTypeTwoWithoutLatency) {
    std::unique_ptr<DspNode> node = makeDspNode(2, 9);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 2);
    EXPECT_EQ(node->maxLatencySamples(), 0);
    // A node without latency has nothing to line the dry signal up with, so no delay storage is
    // expected.
    EXPECT_TRUE(node->dryRing.empty());
    EXPECT_EQ(node->latencySamples(kRate), 0);
}

}  // namespace compressor_node_test
