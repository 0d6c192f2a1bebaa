// The high-pass and low-pass filter node: where a new node starts, its
// response, parameter limits, channels, spectrum and guards.
#include "engine/dsp/eq/filter_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/dsp/eq/band_spectrum.h"
#include "engine/dsp/node_factory.h"
#include "tests/dsp/eq/tone_probe.h"

namespace filter_node_test {

using namespace tone_probe;

TEST(FilterNode, FreshNodesHaveTheirOwnCornersAndButterworthSlopes) {
    struct Case {
        NodeType type;
        double probeHz, expectDb, tolerance;
    };
    // Type 7 is the high-pass, which starts at 80 Hz, and type 8 the low-pass, which starts at 12
    // kHz. The 40 Hz row is an octave below the corner: 10*log10(1 + 2^4) = 12.3 dB down.
    const Case cases[] = {
        {7, 80, -3.01, 0.1},    {7, 40, -12.3, 0.2},   {7, 1000, 0.0, 0.01},
        {8, 12000, -3.01, 0.1}, {8, 1000, 0.0, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " at " << c.probeHz);
        std::unique_ptr<DspNode> node = makeDspNode(c.type, 2);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type(), c.type);
        EXPECT_TRUE(node->dryRing.empty()) << "no latency, no delay ring";
        EXPECT_EQ(node->latencySamples(kRate), 0);
        EXPECT_NEAR(gainDbAt(*node, c.probeHz), c.expectDb, c.tolerance);
    }
}

TEST(FilterNode, ParametersAreClampedToTheTable) {
    struct Case {
        int index;
        float value;
        // Both values are checked after each call, so a row also shows that setting one parameter
        // leaves the other at its default of 80 Hz or 0.707.
        float cutoff, q;
    };
    // Cutoff is held to 20..20000 Hz and Q to 0.3..8. A NaN cutoff ends at the top of its range,
    // and the unknown indices 2 and -1 change nothing.
    const Case cases[] = {
        {0, 50000, 20000, 0.707f}, {0, 5, 20, 0.707f},     {0, 250, 250, 0.707f},
        {1, 0.1f, 80, 0.3f},       {1, 20, 80, 8},         {0, std::numeric_limits<float>::quiet_NaN(), 20000, 0.707f},
        {2, 500, 80, 0.707f},      {-1, 500, 80, 0.707f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        FilterNode hp(1, true);
        hp.setParameter(c.index, c.value);
        EXPECT_FLOAT_EQ(hp.cutoffHz(), c.cutoff);
        EXPECT_FLOAT_EQ(hp.q(), c.q);
    }
}

TEST(FilterNode, ACutoffGlidesToItsNewValue) {
    FilterNode lp(1, false);
    lp.setParameter(FilterNode::kCutoff, 500);
    // At 48 kHz a 2 kHz period is 24 frames, so the last 96 frames measured below hold four whole
    // periods.
    std::vector<float> early = sine(2000, kBlock, 1);
    lp.process(early.data(), kBlock, 1, kRate);
    // 10 ms into a 20 ms glide from 12 kHz the corner is still far above 2 kHz.
    EXPECT_GT(amplitudeAt(early, 1, 0, 2000, kBlock - 96, kBlock), 0.4);
    // Two octaves above the corner a Butterworth low-pass is 10*log10(1 + 4^4) = 24.1 dB down,
    // which is reached only once the glide has finished.
    EXPECT_NEAR(gainDbAt(lp, 2000), -24.1, 0.3) << "two octaves above a 500 Hz corner";
}

TEST(FilterNode, TheTopCutoffIsDesignedAsAskedAt48k) {
    FilterNode lp(1, false);
    lp.setParameter(FilterNode::kCutoff, 20000);
    // 20 kHz is below half of 48 kHz, so whatever limit keeps cutoffs in range at low rates must
    // not bite here. A corner pulled lower would read below -3 dB at this frequency.
    EXPECT_NEAR(gainDbAt(lp, 20000), -3.01, 0.1);
}

TEST(FilterNode, CutoffsAboveHalfTheRateStayStable) {
    // A fresh low-pass's 12 kHz and a 20 kHz high-pass both lie past half of 22050 Hz.
    for (bool highPass : {false, true}) {
        SCOPED_TRACE(highPass);
        FilterNode node(1, highPass);
        if (highPass) node.setParameter(FilterNode::kCutoff, 20000);
        std::vector<float> x(22050);
        uint32_t seed = 99;
        // Noise from a fixed seed excites the whole band and repeats exactly from run to run. Its
        // peak is 0.5, so the bound of 8 below allows 16 times the input, and an unstable filter
        // would soon grow past that.
        for (float& v : x) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            v = float(int32_t(seed)) / 2147483648.0f * 0.5f;
        }
        runBlocks(node, x, 1, 22050);
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::fabs(v));
        EXPECT_TRUE(std::isfinite(peak));
        EXPECT_LT(peak, 8.0f);
    }
}

TEST(FilterNode, OnlyTheFirstTwoChannelsAreFiltered) {
    for (int channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        FilterNode hp(1, true);
        // The tone lies a decade below the corner, where a second-order slope takes off about 40
        // dB, a factor of 0.01. The limit of 0.02 leaves room for twice that.
        hp.setParameter(FilterNode::kCutoff, 2000);
        std::vector<float> x = sine(200, kBlock * 20, channels);
        const std::vector<float> in = x;
        runBlocks(hp, x, channels);
        const int n = kBlock * 20;
        for (int c = 0; c < std::min(channels, 2); ++c)
            EXPECT_LT(amplitudeAt(x, channels, c, 200, n / 2, n), 0.5 * 0.02) << c;
        if (channels < 3) continue;
        for (size_t i = 2; i < x.size(); i += 3) ASSERT_EQ(x[i], in[i]);
    }
}

TEST(FilterNode, TheSpectrumShowsTheInputAndLeavesOutWhatIsNotFinite) {
    const double f18 = bandSpectrumFrequency(18);
    auto node = makeDspNode(8, 4);
    // At 1104 Hz a 100 Hz low-pass leaves less than a hundredth of the amplitude, so a spectrum
    // taken from the output would read around -40 dB.
    node->setParameter(FilterNode::kCutoff, 100);
    std::vector<float> x = sine(f18, kBlock * 9, 2, 1.0f);
    // Eight stereo blocks in, plus 10 samples: the left channel of frame 5 in the ninth and last
    // block, so the bad sample falls among the newest audio.
    x[2 * kBlock * 8 + 10] = std::numeric_limits<float>::quiet_NaN();
    runBlocks(*node, x, 2);
    NodeTelemetry t;
    ASSERT_TRUE(node->snapshotTelemetry(t));
    EXPECT_EQ(t.nodeId, 4u);
    EXPECT_EQ(t.type, 8);
    EXPECT_NEAR(t.eqSpectrumDb[18], 0.0f, 0.5f) << "the filter's input, not its output";
    for (float band : t.eqSpectrumDb) ASSERT_TRUE(std::isfinite(band));
    EXPECT_EQ(t.eqInputLevelDbL, NodeTelemetry().eqInputLevelDbL) << "no EQ meters from a filter";
}

TEST(FilterNode, ASampleThatIsNotFiniteDoesNotMuteTheFilter) {
    FilterNode hit(1, true), clean(1, true);
    std::vector<float> a = sine(500, kBlock * 4, 1), b = a;
    // An infinity let into a recursive filter would stay in its state and spoil what follows. The
    // twin node gets 0 in the same place, and equal outputs show that the sample was replaced on
    // the way in.
    a[700] = std::numeric_limits<float>::infinity();
    b[700] = 0.0f;
    runBlocks(hit, a, 1);
    runBlocks(clean, b, 1);
    EXPECT_EQ(hit.rejectedSamples, 1u);
    EXPECT_EQ(a, b);
}

TEST(FilterNode, SilenceReadsTheSpectrumFloor) {
    FilterNode lp(1, false);
    std::vector<float> silence(kBlock * 3, 0.0f);
    runBlocks(lp, silence, 1);
    NodeTelemetry t;
    lp.snapshotTelemetry(t);
    for (float band : t.eqSpectrumDb) EXPECT_EQ(band, -90.0f);
}

}  // namespace filter_node_test
