// The reverb: its tuning at two rates, the dry path at Mix 0, width and
// mono routing, freeze, and the tail estimator's cycle through a stop.
#include "engine/dsp/modulation/reverb_node.h"

#include <gtest/gtest.h>

#include "tests/dsp/modulation/signals.h"

namespace reverb_node_test {

using namespace modulation_test;

namespace {
// Sets the node's sampleRate field and prepares it for the same rate, because buffers are sized by
// rate and a block arriving at any other rate passes through unprocessed. Tests that run audio
// must therefore use the default kRate.
std::unique_ptr<ReverbNode> preparedReverb(int rate = kRate) {
    auto node = std::make_unique<ReverbNode>(8);
    node->sampleRate = uint32_t(rate);
    node->prepare(rate);
    return node;
}

// EXPECT_TRUE does not stop the test, so a refused snapshot is reported here and the caller goes
// on with the default fields.
NodeTelemetry telemetryOf(ReverbNode& node) {
    NodeTelemetry t;
    EXPECT_TRUE(node.snapshotTelemetry(t));
    return t;
}
}  // namespace

// The 48 kHz comb, all-pass and spread figures are the 44.1 kHz ones scaled and truncated, not
// rounded: 1116 x 48000 / 44100 = 1214.7 gives 1214, and 225 gives 244.9, so 244. The pre-delay
// figures fit 0.12 s plus 8 samples (5292 + 8, 5760 + 8), the shimmer ones 0.06 s plus 12.
TEST(ReverbNode, CombAndAllPassLengthsFollowTheRate) {
    const struct {
        int rate;
        std::vector<int> combs, allPasses;
        int spread, preDelay, shimmer;
    } cases[] = {
        {44100, {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617}, {556, 441, 341, 225}, 23, 5300, 2658},
        {48000, {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760}, {605, 480, 371, 244}, 25, 5768, 2892},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto node = preparedReverb(c.rate);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(node->combLength(0, k), c.combs[size_t(k)]) << k;
            // The right tank is the left one lengthened by one constant, itself scaled with the
            // rate, so the two sides never share a length for the same k.
            EXPECT_EQ(node->combLength(1, k), c.combs[size_t(k)] + c.spread) << k;
        }
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(node->allPassLength(0, k), c.allPasses[size_t(k)]) << k;
            EXPECT_EQ(node->allPassLength(1, k), c.allPasses[size_t(k)] + c.spread) << k;
        }
        EXPECT_EQ(node->preDelayLength(), c.preDelay);
        EXPECT_EQ(node->shimmerLength(), c.shimmer);
    }
}

TEST(ReverbNode, MixZeroPassesTheInputOnceSettled) {
    auto node = preparedReverb();
    // Half a second of noise fills the tank first, so a wet tail is still ringing when Mix drops
    // and any leak of it would show.
    std::vector<float> warm = noise(kRate / 2, 2, 0.5f);
    runBlocks(*node, warm, 2);
    node->setParameter(ReverbNode::kMix, 0.0f);
    const std::vector<float> in = noise(kRate, 2, 0.5f, 5);
    std::vector<float> out = in;
    runBlocks(*node, out, 2);
    // Mix glides to 0 rather than jumping, so only the last block is compared. The index counts
    // interleaved samples, hence kBlock * 2.
    for (size_t i = out.size() - size_t(kBlock) * 2; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
}

// No width is set for the wide and mono nodes, so both rely on the default acting as full width;
// another default would break the silence and mono checks.
TEST(ReverbNode, WidthDecidesTheCrossFeedAndMonoRunsOneTank) {
    // Input on the left only: at full width the right stays silent.
    auto wide = preparedReverb();
    wide->setParameter(ReverbNode::kMix, 100.0f);
    std::vector<float> left = noise(kRate / 2, 2, 0.5f);
    for (size_t i = 1; i < left.size(); i += 2) left[i] = 0.0f;
    std::vector<float> x = left;
    runBlocks(*wide, x, 2);
    EXPECT_GT(rms(x, 2, 0, kRate / 4, kRate / 2), 0.01);
    // Measured from frame 0, so not even the start of the run may feed the right side.
    EXPECT_LT(rms(x, 2, 1, 0, kRate / 2), 1e-12);

    // At width 0 both sides carry the same blend.
    auto narrow = preparedReverb();
    narrow->setParameter(ReverbNode::kMix, 100.0f);
    narrow->setParameter(ReverbNode::kWidth, 0.0f);
    std::vector<float> y = noise(kRate / 2, 2, 0.5f);
    runBlocks(*narrow, y, 2);
    // Starts a quarter second in, which leaves the width time to settle from its default to 0.
    for (int i = kRate / 4; i < kRate / 2; ++i) ASSERT_FLOAT_EQ(y[size_t(i) * 2], y[size_t(i) * 2 + 1]) << i;

    // Mono: channel 0's tank alone, the same as the left of a stereo run at full width.
    auto mono = preparedReverb();
    mono->setParameter(ReverbNode::kMix, 100.0f);
    std::vector<float> m(size_t(kRate / 2));
    for (size_t i = 0; i < m.size(); ++i) m[i] = left[i * 2];
    runBlocks(*mono, m, 1);
    // Compared from the very first frame: one tank fed the left signal must match the stereo run
    // throughout, not just once settled.
    for (int i = 0; i < kRate / 2; ++i) ASSERT_FLOAT_EQ(m[size_t(i)], x[size_t(i) * 2]) << i;
}

TEST(ReverbNode, FreezeHoldsTheTailThatWouldOtherwiseDecay) {
    // Half a second of noise followed by silence up to 4 s. The levels returned cover 1 to 1.5 s
    // and 3.5 to 4 s, both well after the input ends, so only the tail is measured.
    auto tailLevels = [](float freeze) {
        auto node = preparedReverb();
        node->setParameter(ReverbNode::kMix, 100.0f);
        node->setParameter(ReverbNode::kFreeze, freeze);
        std::vector<float> x = noise(kRate / 2, 2, 0.5f);
        x.resize(size_t(kRate) * 2 * 4, 0.0f);
        runBlocks(*node, x, 2);
        return std::pair{rms(x, 2, 0, kRate, kRate * 3 / 2), rms(x, 2, 0, kRate * 7 / 2, kRate * 4)};
    };
    const auto [frozenEarly, frozenLate] = tailLevels(1.0f);
    // The comparison is strict, so a frozen tank that let no sound in would fail too: 0 is not
    // greater than 0.
    EXPECT_GT(frozenLate, frozenEarly * 0.5);  // under 6 dB lost in 2.5 s
    const auto [freeEarly, freeLate] = tailLevels(0.0f);
    // A factor of 0.01 asks for at least 40 dB of decay over the same 2.5 s.
    EXPECT_LT(freeLate, freeEarly * 0.01);
}

TEST(ReverbNode, ABurstThenSilenceRunsTheTailEstimatorOnce) {
    const struct {
        float mix;
        std::vector<int> states;
        bool measured;
    } cases[] = {
        {15, {1, 2, 3, 4}, true},
        {0, {1, 2, 4}, false},
    };
    // At Mix 0 state 3 is skipped and the tail time stays 0, yet the stop is still counted and its
    // age still runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mix);
        auto node = preparedReverb();
        node->setParameter(ReverbNode::kMix, c.mix);
        node->setParameter(ReverbNode::kSize, 100.0f);  // a decay slow enough to outlast the hold
        std::vector<float> x = noise(kRate / 10, 2, 0.5f);
        x.resize(size_t(kRate) * 2 * 12, 0.0f);
        std::vector<int> seen;
        float startSeq = -1.0f;
        // Steps by whole blocks with no shorter last one, so kBlock must divide the 12 s of frames
        // or the final call would read past the buffer.
        for (int at = 0; at < kRate * 12; at += kBlock) {
            node->process(x.data() + size_t(at) * 2, kBlock, 2, kRate);
            const NodeTelemetry t = telemetryOf(*node);
            // The counter is taken after the first block, while the burst is still playing; the
            // negative start value marks it as not yet read.
            if (startSeq < 0.0f) startSeq = t.reverbStopSeq;
            // Keeps only changes of state, so the list gives the order of the states and not how
            // long each lasted. A repeated cycle would append more entries and fail.
            if (seen.empty() || seen.back() != t.reverbTailState) seen.push_back(t.reverbTailState);
        }
        EXPECT_EQ(seen, c.states);
        const NodeTelemetry t = telemetryOf(*node);
        EXPECT_EQ(t.reverbStopSeq, startSeq + 1.0f);
        if (c.measured) {
            EXPECT_GT(t.reverbTailSec, 1.0f);
            // The limit lies beyond the 12 s run, so the figure may be an estimate longer than the
            // silence that was played.
            EXPECT_LT(t.reverbTailSec, 20.0f);
        } else {
            EXPECT_EQ(t.reverbTailSec, 0.0f);
        }
        // The burst ends at 0.1 s, which leaves about 11.9 s of silence to age.
        EXPECT_GT(t.reverbStopAgeSec, 11.0f);
    }
}

TEST(ReverbNode, MetersReadTheDryAndWetLevelsAndTheirBands) {
    auto node = preparedReverb();
    node->setParameter(ReverbNode::kMix, 100.0f);
    // Keeps the low cut well under the 100 Hz tone, so the wet signal still holds what the lowest
    // band is to show.
    node->setParameter(ReverbNode::kLowCut, 20.0f);
    std::vector<float> x = tone(kRate, 2, 100.0, 0.5f);
    runBlocks(*node, x, 2);
    const NodeTelemetry t = telemetryOf(*node);
    EXPECT_EQ(t.type, 12);
    // A sine of peak 0.5 is -6.02 dB by its peak but -9.03 dB by its RMS, so the 1 dB margin
    // accepts only a peak-like reading.
    EXPECT_NEAR(t.reverbDryDb, -6.0f, 1.0f);
    EXPECT_GT(t.reverbWetDb, -40.0f);
    // A 100 Hz tone rings in the lowest band, far above the highest.
    EXPECT_GT(t.reverbBandDb[0], t.reverbBandDb[5] + 20.0f);
}

}  // namespace reverb_node_test
