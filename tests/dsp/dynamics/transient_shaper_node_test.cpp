// The transient shaper: neutral settings, the onset boost and its return,
// sustain, mix, the output guard and telemetry.
#include "engine/dsp/dynamics/transient_shaper_node.h"

#include <gtest/gtest.h>

#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"
#include "tests/dsp/dynamics/voice_signals.h"

namespace transient_shaper_node_test {

using namespace dynamics_test;

namespace {

// Silence, then a level switched on at once: a sharp onset.
std::vector<float> onset(int channels, double hz = 0.0, float peak = 0.5f) {
    // One second of audio whose first 4800 frames, 100 ms, are cleared. Samples are interleaved,
    // so the cleared length is multiplied by the channel count; hz 0 gives a constant level.
    std::vector<float> x = tone(kRate, channels, hz, peak);
    std::fill(x.begin(), x.begin() + 4800 * channels, 0.0f);
    return x;
}

NodeTelemetry telemetryOf(TransientShaperNode& node) {
    NodeTelemetry t;
    node.snapshotTelemetry(t);
    return t;
}

// The shaper sample by sample with the library's log10 and pow, in the node's
// float arithmetic and glides: what its faster arithmetic must match.
struct ShaperByTheFormulas {
    // Each control glides from the node's default toward its setting. Attack and sustain are held
    // in dB, 100 percent being 12 dB, and sensitivity as its reciprocal, so that shape() can
    // multiply by it: 3 dB is kept as 1/3.
    OnePoleSmoother attack, sustain, mix, sensitivity;
    // Two followers of the rectified input. They agree on a steady sound and part at an onset,
    // where the fast one climbs first.
    float fast = 0.0f, slow = 0.0f;

    ShaperByTheFormulas(float attackPercent, float sustainPercent, float mixPercent, float sensitivityDb)
        : attack{0.0f, attackPercent * 0.12f, 1.0f}, sustain{0.0f, sustainPercent * 0.12f, 1.0f},
          mix{1.0f, mixPercent / 100.0f, 1.0f}, sensitivity{1.0f / 6.0f, 1.0f / sensitivityDb, 1.0f} {
        for (OnePoleSmoother* s : {&attack, &sustain, &mix, &sensitivity}) setSmootherTime(*s, 15.0f, float(kRate));
    }
    // The share of the remaining distance covered in one sample for a given time constant. At 48
    // kHz, 1 ms is 48 samples, which gives 1 - exp(-1/48), about 0.0206.
    static float approach(float seconds) { return 1.0f - std::exp(-1.0f / (seconds * float(kRate))); }

    float shape(float x) {
        // The controls step before they are used, so the first sample already sees one step of the
        // glide. Since the controls and envelopes are state, shape() must be called once per
        // sample and in order.
        for (OnePoleSmoother* s : {&attack, &sustain, &mix, &sensitivity}) s->next();
        const float a = std::fabs(x);
        // The fast envelope rises in 1 ms and falls in 40 ms; the slow one takes 40 ms and 250 ms.
        // The tiny constant keeps them from decaying into denormal numbers during silence.
        fast += (a - fast) * (a > fast ? approach(0.001f) : approach(0.04f)) + 1e-20f;
        slow += (a - slow) * (a > slow ? approach(0.04f) : approach(0.25f)) + 1e-20f;
        // The small offsets keep the ratio defined in silence, where it becomes 1 and the rise 0
        // dB.
        const float rise = 20.0f * std::log10((fast + 1e-9f) / (slow + 1e-9f));
        // The rise reaches full weight at the sensitivity in dB: with 6 dB, a rise of 3 dB gives
        // 0.5. When a sound dies away the fast envelope drops below the slow one, and the negative
        // rise is held at 0, leaving the sustain gain alone.
        const float weight = std::clamp(rise * sensitivity.current, 0.0f, 1.0f);
        // The gains are blended in dB: attack +12, sustain -6 and weight 0.5 give +3 dB.
        const float gainDb = (1.0f - weight) * sustain.current + weight * attack.current;
        // The mix scales the difference from the dry sample. At 0 dB that difference is exactly
        // zero, so x comes back unchanged at any mix.
        return x + (std::pow(10.0f, gainDb * 0.05f) * x - x) * mix.current;
    }
};

}  // namespace

TEST(TransientShaperNode, MatchesTheLibraryArithmeticWithinFloatRounding) {
    const struct {
        float attack, sustain, mix, sensitivity;
    } cases[] = {{100.0f, -100.0f, 100.0f, 3.0f}, {50.0f, -30.0f, 60.0f, 6.0f}, {-100.0f, 100.0f, 100.0f, 12.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attack);
        TransientShaperNode node(1);
        node.setParameter(TransientShaperNode::kAttack, c.attack);
        node.setParameter(TransientShaperNode::kSustain, c.sustain);
        node.setParameter(TransientShaperNode::kMix, c.mix);
        node.setParameter(TransientShaperNode::kSensitivity, c.sensitivity);
        const std::vector<float> in = voicedSyllables(kRate, 0.5f);
        std::vector<float> x = in;
        runBlocks(node, x, 1, 100);  // stretches that end short of a lane
        // The model starts from the defaults just as the node did, whose settings were made before
        // its first block, so both glide in step from sample 0.
        ShaperByTheFormulas model(c.attack, c.sustain, c.mix, c.sensitivity);
        double worst = 0.0;
        for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::fabs(double(x[i]) - model.shape(in[i])));
        // Floats just below 1 are about 6e-8 apart, so the bound allows some eight steps.
        EXPECT_LE(worst, 5e-7) << "a few float steps of a sample near 1";
    }
}

// Attack and sustain stay at their default of 0 dB. Sensitivity still changes the weight, but
// blending two zero gains gives zero whatever the weight, so the samples must be equal and not
// merely close.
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
    // These 100 ms of silence are several times the 15 ms glide, and they leave the two envelopes
    // together, so the onset that follows meets a settled control.
    std::vector<float> warm(size_t(kRate / 10), 0.0f);
    runBlocks(node, warm, 1);  // the attack control glides to +12 dB
    std::vector<float> x = onset(1);
    const std::vector<float> in = x;
    runBlocks(node, x, 1);
    double peakBoost = 0.0;
    // The search covers the 50 ms after the onset at frame 4800. The earlier frames are silent and
    // have no meaningful ratio.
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
    // Minus 50 percent of 12 dB is -6 dB. On steady input the onset weight fades to zero, leaving
    // the sustain gain alone.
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
        // The settled wet sample is 12 dB down, about 0.126. A mix of 0 must give exactly the dry
        // 0.5 on the first sample, while 10 percent starts its glide from fully wet and cannot be
        // there yet.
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
    // One count is for the boosted 3.0 refused at the output, the other for the NaN replaced by 0
    // at the input.
    EXPECT_EQ(node.rejectedSamples, 2u);
    // The envelopes carry on: steady input is back at +12 dB.
    std::vector<float> after = tone(kRate, 1, 0.0, 0.1f);
    // A NaN that reached an envelope would stay there, because each update builds on the last
    // value; a return to +12 dB shows that none did.
    runBlocks(node, after, 1);
    EXPECT_NEAR(ratioDb(after.back(), 0.1f), 12.0, 0.01);
}

TEST(TransientShaperNode, TelemetryReportsTheChannelWithTheStrongerOnset) {
    TransientShaperNode node(1);
    node.setParameter(TransientShaperNode::kAttack, 50.0f);
    std::vector<float> x = onset(3);
    for (size_t f = 0; f < x.size() / 3; ++f) x[f * 3] = 0.3f;  // channel 0 steady
    const std::vector<float> in = x;
    // The signal is cut 48 frames, 1 ms, after the onset, so telemetry is read while channel 1's
    // envelopes are still far apart. The copy in `in` keeps its full length, and the frame indices
    // still match.
    x.resize(size_t(4800 + 48) * 3);
    runBlocks(node, x, 3);
    const NodeTelemetry t = telemetryOf(node);
    EXPECT_EQ(t.type, 29);
    EXPECT_GT(t.transientShaperOnsetWeight, 0.5f) << "channel 1's onset, not channel 0's steady level";
    EXPECT_GT(t.transientShaperGainDb, 3.0f);
    for (size_t f = 0; f < x.size() / 3; ++f) ASSERT_EQ(x[f * 3 + 2], in[f * 3 + 2]) << "channel 2 untouched";
}

// Both channels run side by side as lanes of one vector and are shaped four
// frames at a time, so every block pattern must give what two mono nodes
// give frame by frame: the same samples, the same count of bad ones, and
// after every block the telemetry of the channel with the stronger onset.
TEST(TransientShaperNode, StereoInAnyBlocksIsTwoMonoNodesFrameByFrame) {
    const int frames = kRate / 2;
    std::vector<float> left = voicedSyllables(frames, 0.5f), right(size_t(frames), 0.0f);
    // The right channel repeats the left 62.5 ms later and quieter, so the channels' onsets fall
    // at different times and the telemetry has to choose between them.
    for (int i = 3000; i < frames; ++i) right[size_t(i)] = 0.7f * left[size_t(i - 3000)];  // a later onset
    right[9001] = std::nanf("");
    right[12000] = INFINITY;
    // This comes after the copy loop on purpose: set earlier, it would put 14.0 into right[18000]
    // and could change that channel's count. Even at the lowest gain, -4.8 dB at 90 percent mix,
    // 20.0 leaves as about 12.4, over the bound of 8.
    left[15000] = 20.0f;  // beyond the output guard whatever the gain
    const struct {
        int channels;
        std::vector<int> blocks;
    } cases[] = {{2, {480}}, {2, {1}}, {2, {63, 5, 130, 2}}, {3, {4, 3, 64, 65}}, {2, {kRate / 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels, first block " << c.blocks[0]);
        TransientShaperNode stereo(1), mono[2] = {TransientShaperNode(2), TransientShaperNode(3)};
        auto setAll = [&](int index, float value) {
            for (TransientShaperNode* n : {&stereo, &mono[0], &mono[1]}) n->setParameter(index, value);
        };
        setAll(TransientShaperNode::kAttack, 80.0f);
        setAll(TransientShaperNode::kSustain, -40.0f);
        setAll(TransientShaperNode::kMix, 90.0f);
        // The fill of 0.25 stays only in a third channel, where there is one, and is the value
        // checked for it at the end.
        std::vector<float> x(size_t(frames) * size_t(c.channels), 0.25f);
        for (int i = 0; i < frames; ++i)
            x[size_t(i) * c.channels] = left[size_t(i)], x[size_t(i) * c.channels + 1] = right[size_t(i)];
        std::vector<float> monoOut[2] = {left, right};
        bool changed = false;
        for (int at = 0, b = 0; at < frames; ++b) {
            // Sensitivity changes once, at the first block boundary from the halfway frame on, and
            // for all three nodes before any of them handles the next frame. The case with a
            // single block ends before such a boundary comes.
            if (!changed && at >= frames / 2) setAll(TransientShaperNode::kSensitivity, 3.0f), changed = true;
            // The block lengths repeat in turn, and the last one is cut to the frames that remain.
            const int n = std::min(c.blocks[size_t(b) % c.blocks.size()], frames - at);
            stereo.process(x.data() + size_t(at) * c.channels, n, c.channels, kRate);
            // The mono nodes get one frame per call, so no grouping of frames can take place in
            // the reference.
            for (int i = at; i < at + n; ++i)
                for (int ch = 0; ch < 2; ++ch) mono[ch].process(&monoOut[ch][size_t(i)], 1, 1, kRate);
            at += n;
            const NodeTelemetry t = telemetryOf(stereo), t0 = telemetryOf(mono[0]), t1 = telemetryOf(mono[1]);
            // On a tie channel 0 is reported. The comparisons are exact, so the stereo node must
            // also end each block with the same envelopes and glides as the mono ones.
            const NodeTelemetry& stronger = t1.transientShaperOnsetWeight > t0.transientShaperOnsetWeight ? t1 : t0;
            ASSERT_EQ(t.transientShaperOnsetWeight, stronger.transientShaperOnsetWeight) << "after frame " << at;
            ASSERT_EQ(t.transientShaperGainDb, stronger.transientShaperGainDb) << "after frame " << at;
            ASSERT_EQ(t.transientShaperLevelDb, stronger.transientShaperLevelDb) << "after frame " << at;
        }
        // Equality also relies on the bad samples having been replaced, since a NaN left in both
        // outputs would not compare equal to itself.
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(x[size_t(i) * c.channels], monoOut[0][size_t(i)]) << "left, frame " << i;
            ASSERT_EQ(x[size_t(i) * c.channels + 1], monoOut[1][size_t(i)]) << "right, frame " << i;
            if (c.channels == 3) {
                ASSERT_EQ(x[size_t(i) * 3 + 2], 0.25f) << "channel 2 untouched";
            }
        }
        EXPECT_EQ(stereo.rejectedSamples, mono[0].rejectedSamples + mono[1].rejectedSamples);
        EXPECT_EQ(mono[0].rejectedSamples, 1u) << "the loud sample out";
        EXPECT_EQ(mono[1].rejectedSamples, 2u) << "NaN and infinity in";
    }
}

TEST(TransientShaperNode, TheFactoryMakesTypeTwentyNine) {
    std::unique_ptr<DspNode> node = makeDspNode(29, 4);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 29);
    EXPECT_EQ(node->latencySamples(kRate), 0);
}

}  // namespace transient_shaper_node_test
