// The de-esser: its band edges, reduction in wideband and split-band mode,
// the Range limit, monitor modes, the spectrum and bad samples.
#include "engine/dsp/dynamics/de_esser_node.h"

#include <gtest/gtest.h>

#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace de_esser_node_test {

using namespace dynamics_test;

namespace {

// Amplitude of the `hz` component of channel `c` over the last `frames` frames.
double amplitudeAt(const std::vector<float>& x, int channels, int c, double hz, int frames) {
    // Correlates the tail with a cosine and a sine at hz, so a filter's phase shift does not
    // matter. Other tones drop out when the window holds whole cycles of each: 4800 frames at 48
    // kHz are 30 cycles of 300 Hz and 700 of 7000 Hz. Taking the last frames skips the settling at
    // the start.
    const int total = int(x.size()) / channels;
    double re = 0.0, im = 0.0;
    for (int i = total - frames; i < total; ++i) {
        const double v = x[size_t(i) * size_t(channels) + size_t(c)];
        re += v * std::cos(2 * M_PI * hz * i / kRate);
        im += v * std::sin(2 * M_PI * hz * i / kRate);
    }
    // A sine of amplitude A correlates to A * frames / 2, which this scaling undoes.
    return 2.0 * std::hypot(re, im) / frames;
}

std::vector<float> twoTones(int frames, int channels, double lowHz, float low, double highHz, float high) {
    std::vector<float> x = tone(frames, channels, lowHz, low);
    const std::vector<float> h = tone(frames, channels, highHz, high);
    for (size_t i = 0; i < x.size(); ++i) x[i] += h[i];
    return x;
}

NodeTelemetry telemetryOf(DeEsserNode& node) {
    NodeTelemetry t;
    node.snapshotTelemetry(t);
    return t;
}

}  // namespace

TEST(DeEsserNode, BandEdgesFollowFrequencyAndBandwidth) {
    // The edges sit at the frequency divided and multiplied by the square root of the bandwidth,
    // so 2000 Hz with 4 gives 1000 and 4000 Hz. With 12000 Hz and 5 the upper edge is reported as
    // about 26833 Hz, above half the sample rate, and the output must still be finite.
    const struct {
        float hz, bandwidth;
        double lower, upper;
    } cases[] = {
        {6500, 1.5f, 6500 / std::sqrt(1.5), 6500 * std::sqrt(1.5)},
        {6500, 0.5f, 6500, 6500},  // below 1 behaves as 1
        {12000, 5.0f, 12000 / std::sqrt(5.0), 12000 * std::sqrt(5.0)},
        {2000, 4.0f, 1000, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz x" << c.bandwidth);
        DeEsserNode node(1);
        node.setParameter(DeEsserNode::kFrequency, c.hz);
        node.setParameter(DeEsserNode::kBandwidth, c.bandwidth);
        std::vector<float> x = tone(kRate / 10, 2, 7000.0, 0.5f);
        runBlocks(node, x, 2);
        // The tolerance is one part in 100000. A 25 ms glide would still have about 2 % to go
        // after these 100 ms, so values set before the first block must be taken at once.
        EXPECT_NEAR(node.lowerEdgeHz(), c.lower, 0.01 * c.lower / 1000);
        EXPECT_NEAR(node.upperEdgeHz(), c.upper, 0.01 * c.upper / 1000);
        for (float v : x) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(DeEsserNode, AFrequencyChangeGlidesTheEdgesOverTwentyFiveMilliseconds) {
    DeEsserNode node(1);
    std::vector<float> x = tone(kBlock, 1, 0.0, 0.0f);
    // This block has to come before the change, because the edges glide only once the node has
    // run.
    node.process(x.data(), kBlock, 1, kRate);
    const double from = node.lowerEdgeHz();
    node.setParameter(DeEsserNode::kFrequency, 4000.0f);
    std::vector<float> y(1200, 0.0f);
    node.process(y.data(), 1200, 1, kRate);  // 25 ms in one block
    const double to = 4000 / std::sqrt(1.5);
    // 1200 frames are one time constant, so the edge has covered 1 - 1/e, about 63 %, of the way.
    // Measuring the fraction means the starting frequency need not be known here.
    EXPECT_NEAR((node.lowerEdgeHz() - from) / (to - from), 1.0 - std::exp(-1.0), 1e-4);
}

TEST(DeEsserNode, SibilanceIsReducedByAtMostTheRangeAndLowsSurviveInSplitMode) {
    // A negative highKept means that no exact level is asked of the high tone. In wideband mode
    // both tones fall by the full 8 dB, to 0.398 of their level, while the split row only needs
    // the high tone below 0.75.
    const struct {
        float mode;
        double lowKept, highKept;
    } cases[] = {
        {1.0f, 1.0, -1.0},                    // split: the 300 Hz tone keeps its level
        {0.0f, std::pow(10.0, -8.0 / 20), std::pow(10.0, -8.0 / 20)},  // wideband: everything -8 dB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        DeEsserNode node(1);
        node.setParameter(DeEsserNode::kMode, c.mode);
        std::vector<float> x = twoTones(kRate, 2, 300.0, 0.5f, 7000.0, 0.5f);
        runBlocks(node, x, 2);
        EXPECT_NEAR(amplitudeAt(x, 2, 0, 300.0, 4800) / 0.5, c.lowKept, 0.02);
        // The low tone is read on channel 0 and the high tone on channel 1, so both channels are
        // looked at.
        const double high = amplitudeAt(x, 2, 1, 7000.0, 4800) / 0.5;
        if (c.highKept > 0) {
            EXPECT_NEAR(high, c.highKept, 0.01);
        }
        EXPECT_LT(high, 0.75) << "the sibilant tone is turned down";
        EXPECT_NEAR(telemetryOf(node).deEsserGainReductionDb, -8.0f, 0.01f);
    }
}

TEST(DeEsserNode, QuietMaterialPassesUnreduced) {
    for (float mode : {0.0f, 1.0f}) {
        DeEsserNode node(1);
        node.setParameter(DeEsserNode::kMode, mode);
        const std::vector<float> in = twoTones(kRate / 2, 2, 300.0, 0.02f, 7000.0, 0.01f);
        std::vector<float> x = in;
        runBlocks(node, x, 2);
        // The samples are allowed a rounding error, but the reported reduction must be exactly
        // zero.
        for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], in[i], 1e-6f) << i;
        EXPECT_EQ(telemetryOf(node).deEsserGainReductionDb, 0.0f);
    }
}

TEST(DeEsserNode, MonitorModesPlayTheBandOrWhatIsRemoved) {
    DeEsserNode band(1);
    band.setMonitorMode(DeEsserNode::kMonitorBand);
    std::vector<float> x = twoTones(kRate / 2, 1, 300.0, 0.5f, 6500.0, 0.25f);
    runBlocks(band, x, 1);
    EXPECT_LT(amplitudeAt(x, 1, 0, 300.0, 4800), 0.01);
    EXPECT_NEAR(amplitudeAt(x, 1, 0, 6500.0, 4800), 0.25, 0.01);

    DeEsserNode removed(2);
    removed.setMonitorMode(DeEsserNode::kMonitorRemoved);
    // With nothing going in, nothing can be removed, so the output must be exactly zero. The loud
    // signal then runs through the same node.
    std::vector<float> silence(size_t(kRate / 10), 0.0f);
    runBlocks(removed, silence, 1);
    for (float v : silence) ASSERT_EQ(v, 0.0f);
    std::vector<float> loud = twoTones(kRate, 1, 300.0, 0.5f, 7000.0, 0.5f);
    runBlocks(removed, loud, 1);
    EXPECT_LT(amplitudeAt(loud, 1, 0, 300.0, 4800), 0.05) << "the lows are hardly touched";
    EXPECT_GT(amplitudeAt(loud, 1, 0, 7000.0, 4800), 0.1) << "the removed sibilance";

    // A mode outside the known ones is ignored and the last valid one stays in force. Telemetry
    // shows this without another block being run.
    for (int bad : {3, -1}) {
        removed.setMonitorMode(bad);
        EXPECT_EQ(telemetryOf(removed).deEsserMonitorMode, DeEsserNode::kMonitorRemoved);
    }
}

TEST(DeEsserNode, OnlyChannelsZeroAndOneAreWritten) {
    DeEsserNode node(1);
    node.setParameter(DeEsserNode::kMode, 0.0f);
    const std::vector<float> in = tone(kRate / 10, 4, 7000.0, 0.5f);
    std::vector<float> x = in;
    runBlocks(node, x, 4);
    // Channels 2 and 3 must come back bit for bit, even in wideband mode where the gain acts on
    // the whole signal.
    for (size_t f = 0; f < x.size() / 4; ++f) {
        ASSERT_EQ(x[f * 4 + 2], in[f * 4 + 2]);
        ASSERT_EQ(x[f * 4 + 3], in[f * 4 + 3]);
    }
    // The last 480 frames hold 70 whole cycles of 7000 Hz. A reduction of 8 dB takes 0.5 to about
    // 0.2, so 0.3 leaves some room.
    EXPECT_LT(amplitudeAt(x, 4, 1, 7000.0, 480), 0.3);

    DeEsserNode mono(2);
    std::vector<float> m = tone(kRate / 10, 1, 7000.0, 0.5f);
    runBlocks(mono, m, 1);
    const NodeTelemetry t = telemetryOf(mono);
    // A mono block has no right channel, so the right level repeats the left one.
    EXPECT_EQ(t.deEsserInputLevelDbR, t.deEsserInputLevelDbL);
}

TEST(DeEsserNode, SpectrumShowsASineInItsBandAtAboutZeroDecibels) {
    DeEsserNode node(1);
    // Before any audio has run, the band reads its floor of -90 dB.
    EXPECT_EQ(telemetryOf(node).deEsserBandSpectrumDb[0], -90.0f);
    std::vector<float> x = tone(kRate, 2, 2000.0, 1.0f);
    runBlocks(node, x, 2);
    const NodeTelemetry t = telemetryOf(node);
    EXPECT_NEAR(t.deEsserBandSpectrumDb[0], 0.0f, 0.5f);
    EXPECT_LT(t.deEsserBandSpectrumDb[15], -20.0f);
    EXPECT_EQ(t.type, 4);
}

TEST(DeEsserNode, BadSamplesAreCountedAndTheFiltersRecover) {
    DeEsserNode node(1);
    std::vector<float> x = tone(kBlock, 2, 7000.0, 0.5f);
    // In interleaved stereo, index 20 is frame 10 on channel 0 and index 41 is frame 20 on channel
    // 1, so each channel gets one bad sample.
    x[20] = std::nanf("");
    x[41] = INFINITY;
    node.process(x.data(), kBlock, 2, kRate);
    EXPECT_EQ(node.rejectedSamples, 2u);
    EXPECT_TRUE(std::isfinite(x[20]));
    EXPECT_TRUE(std::isfinite(x[41]));
    std::vector<float> after = twoTones(kRate / 2, 2, 300.0, 0.5f, 7000.0, 0.5f);
    runBlocks(node, after, 2);
    for (float v : after) ASSERT_TRUE(std::isfinite(v));
    // A NaN or infinity left in a filter would spoil everything after it, so the 300 Hz tone
    // keeping its 0.5 shows that the filter state recovered.
    EXPECT_NEAR(amplitudeAt(after, 2, 0, 300.0, 4800), 0.5, 0.01);
}

TEST(DeEsserNode, TheFactoryMakesTypeFour) {
    std::unique_ptr<DspNode> node = makeDspNode(4, 4);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 4);
    EXPECT_EQ(node->latencySamples(kRate), 0);
}

}  // namespace de_esser_node_test
