// The autotune node: the scale notes it picks, the pitch it produces through
// either renderer, when it stays out of the way, the resynthesis's fixed
// delay across voiced and unvoiced stretches, and its glide back to zero.
#include "engine/dsp/pitch/autotune_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/pitch_estimate.h"
#include "tests/support/voiced_signal.h"

namespace autotune_node_test {

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;

std::unique_ptr<AutotuneNode> makeAutotune() {
    auto node = std::make_unique<AutotuneNode>(3);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}

// Runs an interleaved signal through the node in 480-frame blocks.
void run(AutotuneNode& node, std::vector<float>& x, int channels = 1) {
    const size_t step = size_t(kBlock) * size_t(channels);
    for (size_t at = 0; at + step <= x.size(); at += step) node.process(x.data() + at, kBlock, channels, kRate);
}

double hzOfMidi(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

}  // namespace

TEST(AutotuneNode, NearestScaleNotePicksTheClosestAllowedNoteAndTheLowerOnATie) {
    const struct {
        int key, scale;
        float midi;
        int note;
    } cases[] = {
        {9, 5, 69.39f, 69},  // A major pentatonic: A B C# E F#
        {9, 5, 70.0f, 69},   // halfway between A and B goes down
        {9, 5, 66.6f, 66},   // F# is in, G is not
        {9, 5, 67.4f, 66},
        {9, 5, 72.9f, 73},   // C# above
        {0, 1, 61.0f, 60},   // C major: C# is halfway between C and D
        {0, 1, 65.4f, 65},
        {0, 0, 61.4f, 61},   // chromatic
        {0, 0, 60.5f, 60},
        {0, 6, 70.6f, 71},   // C harmonic minor has B, not B flat
        {2, 2, 63.2f, 64},   // D minor: D E F G A Bb C, E is closer than D
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " scale " << c.scale << " midi " << c.midi);
        AutotuneNode node(1);
        node.setParameter(AutotuneNode::kKey, float(c.key));
        node.setParameter(AutotuneNode::kScale, float(c.scale));
        node.rebuildScaleMask();
        EXPECT_EQ(node.nearestScaleNote(c.midi), c.note);
    }
}

TEST(AutotuneNode, PullsASharpToneOntoTheScaleWithEitherRenderer) {
    for (int character : {0, 1}) {
        SCOPED_TRACE(character);
        auto node = makeAutotune();
        node->setParameter(AutotuneNode::kKey, 9.0f);
        node->setParameter(AutotuneNode::kScale, 5.0f);
        node->setParameter(AutotuneNode::kStrength, 100.0f);
        node->setParameter(AutotuneNode::kRetune, 0.0f);
        node->setParameter(AutotuneNode::kCharacter, float(character));
        std::vector<float> x = sineSignal(kRate, 2 * kRate, 450.0);
        run(*node, x);
        EXPECT_NEAR(node->targetCorrection(), 12.0 * std::log2(440.0 / 450.0), 0.01);
        EXPECT_NEAR(medianPitchHz(x, size_t(kRate), size_t(kRate) - 4096, kRate), 440.0, 1.0);
        EXPECT_EQ(node->rejectedSamples, 0u);
    }
}

TEST(AutotuneNode, StaysOutOfTheWayWhenMixOrStrengthIsZero) {
    const struct {
        int param;
        float value;
    } cases[] = {{AutotuneNode::kMix, 0.0f}, {AutotuneNode::kStrength, 0.0f}, {AutotuneNode::kStrength, 0.04f}};
    for (int character : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "character " << character << " param " << c.param);
            auto node = makeAutotune();
            node->setParameter(AutotuneNode::kCharacter, float(character));
            node->setParameter(c.param, c.value);
            const std::vector<float> in = sineSignal(kRate, kRate / 2, 450.0);
            std::vector<float> x = in;
            run(*node, x);
            EXPECT_EQ(node->latencySamples(kRate), 0);
            EXPECT_EQ(x, in);
        }
    }
}

TEST(AutotuneNode, LatencyFollowsTheRenderer) {
    auto node = makeAutotune();
    node->setParameter(AutotuneNode::kCharacter, 1.0f);
    for (float quality : {0.0f, 2.0f}) {
        node->setParameter(AutotuneNode::kQuality, quality);
        EXPECT_EQ(node->latencySamples(kRate), 1200);
    }
    // The pitch shifter path reports its stretcher's delay once it has run.
    node->setParameter(AutotuneNode::kCharacter, 0.0f);
    node->setParameter(AutotuneNode::kQuality, 0.0f);
    EXPECT_EQ(node->latencySamples(kRate), 0);
    std::vector<float> x = sineSignal(kRate, kBlock, 300.0);
    run(*node, x);
    EXPECT_EQ(node->latencySamples(kRate), 1250);
    EXPECT_EQ(node->maxLatencySamples(), 8192);
}

TEST(AutotuneNode, ResynthesisWithoutCorrectionIsTheInputDelayedThroughVoicedAndUnvoicedStretches) {
    // 480 Hz has a whole-sample period; the reference puts it on a note, and
    // the smallest strength that still runs keeps the correction below what
    // a float ratio can show, so every grain is an exact copy.
    const struct {
        const char* name;
        int gapStart, gapEnd;
    } cases[] = {{"steady", 0, 0}, {"with an unvoiced gap", 20000, 26000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = makeAutotune();
        node->setParameter(AutotuneNode::kCharacter, 1.0f);
        node->setParameter(AutotuneNode::kReference, float(480.0 * std::pow(2.0, -1.0 / 12.0)));
        node->setParameter(AutotuneNode::kStrength, 0.06f);
        node->setParameter(AutotuneNode::kRetune, 0.0f);
        const int frames = 60000;
        const std::vector<float> tone = sineSignal(kRate, frames, 480.0);
        std::vector<float> in(size_t(frames) * 2);
        uint32_t noise = 1;
        for (int i = 0; i < frames; ++i) {
            noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
            // Breath-like noise in the gap: no period, so no grains, yet not silent.
            const float breath = 0.2f * (float(noise) / 2147483648.0f - 1.0f);
            const float v = (i >= c.gapStart && i < c.gapEnd) ? breath : tone[size_t(i)];
            in[size_t(i) * 2] = v;
            in[size_t(i) * 2 + 1] = -v;  // channel 1 is replaced by channel 0's output
        }
        std::vector<float> x = in;
        run(*node, x, 2);
        EXPECT_EQ(node->latencySamples(kRate), 1200);
        for (int i = 0; i < 1200; ++i) ASSERT_EQ(x[size_t(i) * 2], 0.0f) << i;
        // The tone, before the gap and long past the ring's length after it,
        // is the delayed input to float rounding; the breath in the gap comes
        // through too (grains cut from its start still carry the tone's marks,
        // so only a sub-sample interpolation separates them), never a hole.
        float worstTone = 0.0f, worstGap = 0.0f;
        for (int i = 1200; i < frames; ++i) {
            const int source = i - 1200;
            const float error = std::fabs(x[size_t(i) * 2] - in[size_t(source) * 2]);
            float& worst = (source >= c.gapStart && source < c.gapEnd) ? worstGap : worstTone;
            worst = std::max(worst, error);
            ASSERT_EQ(x[size_t(i) * 2 + 1], x[size_t(i) * 2]) << i;
        }
        EXPECT_LT(worstTone, 1e-3f);
        EXPECT_LT(worstGap, 0.02f);
    }
}

TEST(AutotuneNode, HysteresisKeepsANoteUntilTheNeighbourIsClearlyCloser) {
    auto node = makeAutotune();
    node->setParameter(AutotuneNode::kCharacter, 1.0f);
    node->setParameter(AutotuneNode::kRetune, 0.0f);
    // Each step holds a MIDI pitch for a quarter second, with continuous
    // phase; the note kept is read back from the correction aimed at. Past
    // the midpoint the old note stays until the new one is 0.18 closer.
    const struct {
        double midi;
        int note;
    } steps[] = {{69.2, 69}, {69.45, 69}, {69.55, 69}, {69.7, 70}, {69.45, 70}, {69.38, 69}};
    double phase = 0.0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.midi);
        std::vector<float> x(size_t(kRate / 4));
        for (float& v : x) {
            phase += hzOfMidi(s.midi) / kRate;
            v = float(0.5 * std::sin(2.0 * M_PI * phase));
        }
        run(*node, x);
        EXPECT_NEAR(node->targetCorrection(), s.note - s.midi, 0.01);
    }
}

TEST(AutotuneNode, UnvoicedInputLetsTheCorrectionGlideBackToZero) {
    auto node = makeAutotune();
    node->setParameter(AutotuneNode::kRetune, 50.0f);
    std::vector<float> x = sineSignal(kRate, kRate / 2, 450.0);
    run(*node, x);
    EXPECT_NEAR(node->currentCorrection(), 12.0 * std::log2(440.0 / 450.0), 0.01);
    EXPECT_GT(node->trackedFundamentalHz(), 449.0f);

    std::vector<float> silence(size_t(kRate * 3 / 10), 0.0f);
    run(*node, silence);
    EXPECT_EQ(node->trackedFundamentalHz(), 0.0f);
    EXPECT_EQ(node->targetCorrection(), 0.0f);
    // Over five time constants after the last voiced detection: within 2 % of where it started.
    EXPECT_LT(std::fabs(node->currentCorrection()), 0.02f * 0.39f);
}

TEST(AutotuneNode, BlocksAtAnotherRatePassUntouched) {
    auto node = makeAutotune();
    const std::vector<float> in = sineSignal(44100, kBlock, 450.0);
    std::vector<float> x = in;
    node->process(x.data(), kBlock, 1, 44100);
    EXPECT_EQ(x, in);
}

}  // namespace autotune_node_test
