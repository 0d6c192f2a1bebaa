// The ring modulator: its carriers, the product and its sidebands, the dry
// path with and without oversampling, the stereo spread and the voice
// analysis behind its telemetry.
#include "engine/dsp/modulation/ring_modulator_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/colour/tone_measure.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace ring_modulator_node_test {

using namespace dynamics_test;
using colour_test::amplitudeAt;

TEST(RingCarrier, SineAndBandLimitedOddHarmonicWaves) {
    // The expected wave, summed directly from sines: odd harmonics at 1/n for waveform 2 and 1/n²
    // for waveform 1, divided by the sum of their sizes so the result stays within ±1. For
    // waveform 2 at phase 0.1 with harmonics 1, 3 and 5, the sum is 0.588 + 0.317 + 0 = 0.905 and
    // the norm 1.533, giving 0.590.
    auto series = [](float x, int w, std::initializer_list<int> harmonics) {
        double sum = 0.0, norm = 0.0;
        for (int n : harmonics) {
            double a = w == 2 ? 1.0 / n : 1.0 / (n * n);
            // Every second odd harmonic of the triangle is negative: n = 3 gives 1 and flips, n =
            // 5 gives 2 and does not. Without the flip the peaks would not line up a quarter in.
            if (w == 1 && ((n - 1) / 2) % 2 == 1) a = -a;
            sum += a * std::sin(2.0 * M_PI * n * x);
            norm += std::fabs(a);
        }
        return float(sum / norm);
    };
    // The harmonic lists encode two limits: a harmonic must lie strictly below half the rate, and
    // no more than eight are used. At 4000 Hz and 48 kHz the fifth sits at 20 kHz and stays; at
    // 4000 Hz and 8 kHz even the first sits exactly on the limit, so the carrier is 0 with nothing
    // to divide by.
    const struct {
        float phase;
        int waveform;
        float hz, rate, expected;
    } cases[] = {
        {0.25f, 0, 250, 48000, 1.0f},
        {1.75f, 0, 250, 48000, -1.0f},  // only the fraction of the phase counts
        {0.1f, 2, 4000, 48000, series(0.1f, 2, {1, 3, 5})},  // 7 x 4000 is past half the rate
        {0.1f, 2, 100, 48000, series(0.1f, 2, {1, 3, 5, 7, 9, 11, 13, 15})},  // at most eight
        {0.1f, 1, 100, 48000, series(0.1f, 1, {1, 3, 5, 7, 9, 11, 13, 15})},
        {0.3f, 1, 3000, 8000, series(0.3f, 1, {1})},
        {0.3f, 2, 4000, 8000, 0.0f},  // no harmonic below half the rate
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ringCarrier(c.phase, c.waveform, c.hz, c.rate), c.expected, 2e-6f)
            << c.phase << " " << c.waveform << " " << c.hz << " " << c.rate;
    // The triangle's harmonics all peak together a quarter in, at +1.
    EXPECT_NEAR(ringCarrier(0.25f, 1, 100, 48000), 1.0f, 1e-6f);
}

// The dry path has to be delayed as much as the oversampled wet path, or blending the two would
// comb. Equality is exact, so at Mix 0 the samples may be moved but not altered.
TEST(RingModulatorNode, MixZeroPassesTheInputLateByTheReportedLatency) {
    for (float oversample : {0.0f, 1.0f}) {
        RingModulatorNode node(1);
        node.setParameter(RingModulatorNode::kMix, 0);
        node.setParameter(RingModulatorNode::kOversample, oversample);
        const int latency = node.latencySamples(kRate);
        EXPECT_EQ(latency, oversample > 0.5f ? 12 : 0);
        std::vector<float> x = tone(kBlock * 3, 2, 210.0, 0.6f);
        // Makes the right channel an inverted, half-size copy, so swapped or shared delay lines
        // would show.
        for (size_t i = 1; i < x.size(); i += 2) x[i] *= -0.5f;
        const std::vector<float> in = x;
        // Blocks of 100 frames make the 12-frame delay carry its contents from one call to the
        // next.
        runBlocks(node, x, 2, 100);
        // With a latency of 12, frames 0 to 11 must be silent and frame 12 must equal input frame
        // 0.
        for (size_t f = 0; f < x.size() / 2; ++f)
            for (size_t c = 0; c < 2; ++c)
                ASSERT_EQ(x[f * 2 + c], f < size_t(latency) ? 0.0f : in[(f - size_t(latency)) * 2 + c])
                    << "frame " << f << " oversample " << oversample;
    }
}

// A sine of 0.5 times a unit sine carrier splits into two sidebands of 0.5 x 0.5 = 0.25 and leaves
// nothing at the centre. Full bleed gives half of the input and half of the product: 0.25 at 1000
// Hz and 0.125 on each side. The carrier frequency is not set, so the 750 and 1250 Hz probes rely
// on a default of 250 Hz.
TEST(RingModulatorNode, ProductMovesATonIntoSidebandsAndBleedLetsHalfThrough) {
    const struct {
        float bleed, oversample;
        double centre, sideband;
    } cases[] = {{0, 0, 0.0, 0.25}, {100, 0, 0.5 * 0.5, 0.125}, {0, 1, 0.0, 0.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bleed " << c.bleed << " oversample " << c.oversample);
        RingModulatorNode node(1);
        node.setParameter(RingModulatorNode::kMix, 100);
        node.setParameter(RingModulatorNode::kCarrierBleed, c.bleed);
        // Moves the high cut far above the sidebands, so it does not lower the amplitudes
        // measured.
        node.setParameter(RingModulatorNode::kHighCut, 20000);
        node.setParameter(RingModulatorNode::kOversample, c.oversample);
        std::vector<float> x = tone(kRate / 2, 1, 1000.0, 0.5f);
        runBlocks(node, x, 1);
        // Skips the first quarter second while the parameters settle. The 0.1 s window holds whole
        // cycles of all three probes (75, 100 and 125), so one does not leak into another.
        const int from = kRate / 4, count = kRate / 10;
        EXPECT_NEAR(amplitudeAt(x, 1, 0, 1000.0, from, count), c.centre, 0.01);
        EXPECT_NEAR(amplitudeAt(x, 1, 0, 750.0, from, count), c.sideband, 0.01);
        EXPECT_NEAR(amplitudeAt(x, 1, 0, 1250.0, from, count), c.sideband, 0.01);
    }
}

TEST(RingModulatorNode, SpreadDetunesTheRightCarrierAndDriftsBackWhenZero) {
    RingModulatorNode node(1);
    node.setParameter(RingModulatorNode::kMix, 100);
    node.setParameter(RingModulatorNode::kSpread, 100);
    std::vector<float> x = tone(kRate / 2, 2, 440.0, 0.5f);
    runBlocks(node, x, 2);
    double apart = 0.0;
    // Both channels carry the same tone, so any difference in the last 0.1 s comes from their
    // carriers having drifted apart.
    for (size_t f = x.size() / 2 - 4800; f < x.size() / 2; ++f) apart = std::max(apart, double(std::fabs(x[2 * f] - x[2 * f + 1])));
    EXPECT_GT(apart, 0.05);

    node.setParameter(RingModulatorNode::kSpread, 0);
    // Two seconds on the same node, because equal frequencies are not enough: the right carrier
    // must also make up the phase it gained, or the channels would go on differing.
    std::vector<float> y = tone(kRate * 2, 2, 440.0, 0.5f);
    runBlocks(node, y, 2);
    // Here left is the difference that remains, not the left channel.
    double left = 0.0;
    for (size_t f = y.size() / 2 - 4800; f < y.size() / 2; ++f) left = std::max(left, double(std::fabs(y[2 * f] - y[2 * f + 1])));
    EXPECT_LT(left, 1e-3);
}

// Runs one node twice, first on a steady 200 Hz tone and then on silence, to check what the
// analysis reports and what it keeps or clears once the voice is gone.
TEST(RingModulatorNode, VoiceAnalysisFindsTheFundamentalAndPlacesTheSidebands) {
    RingModulatorNode node(3);
    node.setParameter(RingModulatorNode::kFrequency, 250);
    node.setParameter(RingModulatorNode::kCarrierBleed, 0);
    std::vector<float> x = tone(kRate / 5, 2, 200.0, 0.5f);
    runBlocks(node, x, 2);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.nodeId, 3u);
    EXPECT_EQ(t.type, 17);
    EXPECT_NEAR(t.ringModVoiceF0Hz, 200.0f, 2.0f);
    EXPECT_EQ(t.ringModVoiced, 1.0f);
    EXPECT_EQ(t.ringModCarrierHz, 250.0f);
    EXPECT_EQ(t.ringModRegime, 1.0f);
    EXPECT_NEAR(t.ringModInDb, 20.0f * std::log10(0.5f), 0.1f);
    // The input is a pure sine, so the first harmonic carries its whole level, about -6 dB, and
    // the second must stay near the floor.
    EXPECT_NEAR(t.ringModHarmonicDb[0], 20.0f * std::log10(0.5f), 1.0f);
    EXPECT_LT(t.ringModHarmonicDb[1], -30.0f);
    // Each harmonic has two sidebands side by side in the array: the sum first (200 + 250 = 450
    // Hz), then the difference as a positive frequency (250 - 200 = 50 Hz). They are checked
    // against the measured fundamental, not the nominal 200 Hz, which allows the tight margin.
    EXPECT_NEAR(t.ringModSidebandHz[0], t.ringModVoiceF0Hz + 250.0f, 1e-3f);
    EXPECT_NEAR(t.ringModSidebandHz[1], 250.0f - t.ringModVoiceF0Hz, 1e-3f);
    // Multiplying by a unit sine halves the amplitude of each sideband, which is 20 log10(0.5) =
    // -6.0206 dB.
    EXPECT_NEAR(t.ringModSidebandDb[0], t.ringModHarmonicDb[0] - 6.0206f, 1e-3f);
    // Every sideband (h x 200 +- 250 Hz) sits a quarter of the fundamental off a harmonic.
    EXPECT_NEAR(t.ringModHarmonicity, 0.5f, 0.03f);

    // Saved before the silent run, since the same telemetry struct is filled again below.
    const float f0 = t.ringModVoiceF0Hz;
    node.setParameter(RingModulatorNode::kFrequency, 10);
    std::vector<float> quiet(size_t(kRate) / 5 * 2, 0.0f);
    runBlocks(node, quiet, 2);
    // The struct still holds the voiced reading, so the zeros and -90 dB values expected next also
    // show that the snapshot overwrites those fields instead of skipping them.
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.ringModVoiced, 0.0f);
    EXPECT_EQ(t.ringModVoiceF0Hz, f0) << "the last voiced value stays";
    EXPECT_EQ(t.ringModRegime, 0.0f) << "below 20 Hz it is a tremolo";
    EXPECT_EQ(t.ringModHarmonicity, 0.0f);
    // Sixteen entries are two sidebands for each of the eight harmonics.
    for (int s = 0; s < 16; ++s) {
        EXPECT_EQ(t.ringModSidebandHz[s], 0.0f);
        EXPECT_EQ(t.ringModSidebandDb[s], -90.0f);
    }
    for (int h = 0; h < 8; ++h) EXPECT_EQ(t.ringModHarmonicDb[h], -90.0f);
}

// Without spread both channels hear one carrier, and a resting stereo block
// runs their filters as two lanes of one vector: in any block pattern, with
// the carrier gliding mid-run, that is what two mono nodes give, sample for
// sample, and the analysis is the left one's.
TEST(RingModulatorNode, StereoWithoutSpreadIsTwoMonoNodesInAnyBlocks) {
    const int frames = kRate / 2;
    std::vector<float> left = tone(frames, 1, 180.0, 0.5f), right = tone(frames, 1, 530.0, 0.3f);
    for (int i = 0; i < frames; i += 97) right[size_t(i)] += 0.4f;  // clicks for the cut filters
    // The block lists repeat until the run ends. They mix single frames, odd lengths and long
    // blocks, so both full vectors and leftovers are covered, and the last case adds a third
    // channel.
    const struct {
        int channels;
        std::vector<int> blocks;
    } cases[] = {{2, {480}}, {2, {1}}, {2, {63, 5, 130, 2}}, {3, {4, 3, 64, 65}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels, first block " << c.blocks[0]);
        RingModulatorNode stereo(1), mono[2] = {RingModulatorNode(2), RingModulatorNode(3)};
        // Gives all three nodes the same value at the same moment; a change reaching one of them a
        // block later would break the exact comparison.
        auto setAll = [&](int index, float value) {
            for (RingModulatorNode* n : {&stereo, &mono[0], &mono[1]}) n->setParameter(index, value);
        };
        setAll(RingModulatorNode::kMix, 80.0f);
        setAll(RingModulatorNode::kCarrierBleed, 30.0f);
        setAll(RingModulatorNode::kLowCut, 150.0f);
        setAll(RingModulatorNode::kHighCut, 3000.0f);
        // The constant 0.25 stays in the third channel, where any write would be noticed.
        std::vector<float> x(size_t(frames) * size_t(c.channels), 0.25f);
        for (int i = 0; i < frames; ++i)
            x[size_t(i) * c.channels] = left[size_t(i)], x[size_t(i) * c.channels + 1] = right[size_t(i)];
        std::vector<float> monoOut[2] = {left, right};
        bool changed = false;
        for (int at = 0, b = 0; at < frames; ++b) {
            // The carrier changes once, at the first block boundary at or after frame 8000. With
            // blocks of 480 that is frame 8160.
            if (!changed && at >= frames / 3) setAll(RingModulatorNode::kFrequency, 410.0f), changed = true;
            // Cuts the last block to the frames that remain: the list 4, 3, 64, 65 ends on a block
            // of 57.
            const int n = std::min(c.blocks[size_t(b) % c.blocks.size()], frames - at);
            stereo.process(x.data() + size_t(at) * c.channels, n, c.channels, kRate);
            // The mono nodes get the same block lengths as the stereo one, so anything that
            // advances once per block advances equally in all three.
            for (int ch = 0; ch < 2; ++ch) mono[ch].process(&monoOut[ch][size_t(at)], n, 1, kRate);
            at += n;
        }
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(x[size_t(i) * c.channels], monoOut[0][size_t(i)]) << "left, frame " << i;
            ASSERT_EQ(x[size_t(i) * c.channels + 1], monoOut[1][size_t(i)]) << "right, frame " << i;
            if (c.channels == 3) {
                ASSERT_EQ(x[size_t(i) * 3 + 2], 0.25f) << "channel 2 untouched";
            }
        }
        NodeTelemetry t, t0;
        stereo.snapshotTelemetry(t);
        mono[0].snapshotTelemetry(t0);
        EXPECT_EQ(t.ringModVoiceF0Hz, t0.ringModVoiceF0Hz);
        EXPECT_EQ(t.ringModInDb, t0.ringModInDb);
        for (int h = 0; h < 8; ++h) EXPECT_EQ(t.ringModHarmonicDb[h], t0.ringModHarmonicDb[h]);
    }
}

// Zero frames, a zero rate and a null buffer must each return before any sample is touched. Only
// then does a real call run on the same node and buffer.
TEST(RingModulatorNode, NothingHappensOnEmptyCallsAndExtraChannelsPass) {
    RingModulatorNode node(1);
    node.setParameter(RingModulatorNode::kMix, 100);
    std::vector<float> x = tone(kBlock, 4, 300.0, 0.5f);
    const std::vector<float> in = x;
    node.process(x.data(), 0, 4, kRate);
    node.process(x.data(), kBlock, 4, 0);
    node.process(nullptr, kBlock, 4, kRate);
    EXPECT_EQ(x, in);
    node.process(x.data(), kBlock, 4, kRate);
    // Only the first two channels are modulated; channels 2 and 3 must come out exactly as they
    // went in.
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        ASSERT_EQ(x[f * 4 + 2], in[f * 4 + 2]);
        ASSERT_EQ(x[f * 4 + 3], in[f * 4 + 3]);
    }
    // As channels 2 and 3 are known to be equal here, the difference must lie in the first two.
    // This keeps a node that does nothing at all from passing the checks above.
    EXPECT_NE(x, in);
}

}  // namespace ring_modulator_node_test
