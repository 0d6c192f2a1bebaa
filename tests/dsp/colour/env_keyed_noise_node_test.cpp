// Envelope-keyed noise: exactly nothing at Level 0, noise that follows the
// voice or fills its gaps, the hold that fades after it, the per-id noise,
// the stereo width and the telemetry.
#include "engine/dsp/colour/env_keyed_noise_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/dynamics/block_runner.h"

namespace env_keyed_noise_node_test {

using namespace dynamics_test;

namespace {
// Measures the noise that EnvKeyedNoiseNode adds, by running a known signal through it and
// subtracting that signal again. The keyed helper takes its input by value, runs it through a
// fresh node with the given parameters and returns the result, so the caller's buffer stays
// available as the dry reference. Tests that change settings midway or read telemetry keep a node
// of their own, since its envelope and hold must last from one call to the next. Equal ids and
// settings must give equal buffers, which lets several checks ask for exact equality.
std::vector<float> keyed(uint32_t id, std::vector<float> x, int channels, std::initializer_list<std::pair<int, float>> params) {
    EnvKeyedNoiseNode node(id);
    for (const auto& [index, value] : params) node.setParameter(index, value);
    runBlocks(node, x, channels);
    return x;
}

// Gives the RMS of out - in over the range from (included) to to (excluded), which is the noise
// alone when in is the dry input. The indexes count interleaved samples, not frames, and to must
// be greater than from or the division is by zero.
double addedLevel(const std::vector<float>& out, const std::vector<float>& in, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += double(out[i] - in[i]) * (out[i] - in[i]);
    return std::sqrt(sum / double(to - from));
}
}  // namespace

TEST(EnvKeyedNoiseNode, LevelZeroAddsExactlyNothing) {
    const std::vector<float> voice = tone(kRate / 4, 2, 220.0, 0.5f);
    // Character and Mode are set but Level is left at its starting value, so the exact match shows
    // that neither of them adds noise by itself.
    EXPECT_EQ(keyed(1, voice, 2, {{EnvKeyedNoiseNode::kCharacter, 100}, {EnvKeyedNoiseNode::kMode, 50}}), voice);
    // Back to exactly 0 after being on: off from the next sample.
    EnvKeyedNoiseNode node(1);
    node.setParameter(EnvKeyedNoiseNode::kLevel, 100);
    std::vector<float> x = voice;
    node.process(x.data(), kBlock, 2, kRate);
    EXPECT_NE(x, voice);
    node.setParameter(EnvKeyedNoiseNode::kLevel, 0);
    node.process(x.data() + kBlock * 2, kBlock, 2, kRate);
    for (size_t i = size_t(kBlock) * 2; i < size_t(kBlock) * 4; ++i) ASSERT_EQ(x[i], voice[i]);
}

TEST(EnvKeyedNoiseNode, ModeZeroFollowsTheVoiceAndModeHundredFillsTheGapAfterIt) {
    // Half a second of voice, then two seconds of silence.
    std::vector<float> x = tone(kRate * 5 / 2, 1, 220.0, 0.3f);
    for (size_t i = size_t(kRate) / 2; i < x.size(); ++i) x[i] = 0.0f;
    // The signal is mono, so these are frames: voiced starts at 0.25 s, inside the voice; gap at 1
    // s, half a second after the voice stops; late at 2 s. Each window of 4800 frames lasts 0.1 s.
    const size_t voiced = size_t(kRate) / 4, gap = size_t(kRate), late = size_t(kRate) * 2;
    // Mode is not set here, so this run relies on its starting value to follow the voice.
    const std::vector<float> follow = keyed(1, x, 1, {{EnvKeyedNoiseNode::kLevel, 100}});
    EXPECT_GT(addedLevel(follow, x, voiced, voiced + 4800), 0.01);
    EXPECT_LT(addedLevel(follow, x, gap, gap + 4800), 1e-6);

    EnvKeyedNoiseNode filler(1);
    filler.setParameter(EnvKeyedNoiseNode::kLevel, 100);
    filler.setParameter(EnvKeyedNoiseNode::kMode, 100);
    std::vector<float> y = x;
    runBlocks(filler, y, 1);
    const double inGap = addedLevel(y, x, gap, gap + 4800), later = addedLevel(y, x, late, late + 4800);
    EXPECT_GT(inGap, 0.02) << "noise fills the gap";
    // The hold decays with 1.5 s: a second later it is down by about e^(-2/3).
    EXPECT_NEAR(later / inGap, std::exp(-1.0 / 1.5), 0.1);
    EXPECT_LT(addedLevel(y, x, voiced, voiced + 4800), 0.5 * inGap) << "a steady loud voice gets little";
}

TEST(EnvKeyedNoiseNode, PresenceTelemetryFollowsTheHoldAndTheLouderChannel) {
    EnvKeyedNoiseNode node(1);
    node.setParameter(EnvKeyedNoiseNode::kMode, 100);
    std::vector<float> x = tone(kRate / 2, 2, 220.0, 0.3f);
    // The left channel drops to 0.03, or -30.5 dB, while the right stays at 0.3, or -10.5 dB.
    // Reading the left alone, or the average of the two peaks (-15.7 dB), would miss the 1.5 dB
    // tolerance below.
    for (size_t f = 0; f < x.size() / 2; ++f) x[2 * f] *= 0.1f;  // the right channel is louder
    runBlocks(node, x, 2);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.type, 28);
    EXPECT_NEAR(t.envKeyedNoiseDetectionDb, 20.0f * std::log10(0.3f), 1.5f);
    EXPECT_EQ(t.envKeyedNoisePresence, 1.0f);
    std::vector<float> quiet(size_t(kRate) * 2 * 2, 0.0f);
    runBlocks(node, quiet, 2);
    ASSERT_TRUE(node.snapshotTelemetry(t));
    // After two seconds of silence a hold that decays with 1.5 s stands at e^(-2/1.5) = 0.26, well
    // inside these bounds.
    EXPECT_GT(t.envKeyedNoisePresence, 0.1f);
    EXPECT_LT(t.envKeyedNoisePresence, 0.5f);
    EXPECT_GE(t.envKeyedNoiseKey, 0.0f);
    EXPECT_LE(t.envKeyedNoiseKey, 1.5f);
}

TEST(EnvKeyedNoiseNode, NoiseFollowsTheIdAndWidthZeroMakesTheChannelsEqual) {
    const std::vector<float> voice = tone(kRate / 4, 2, 220.0, 0.3f);
    const auto a = keyed(5, voice, 2, {{EnvKeyedNoiseNode::kLevel, 100}});
    EXPECT_EQ(a, keyed(5, voice, 2, {{EnvKeyedNoiseNode::kLevel, 100}}));
    EXPECT_NE(a, keyed(6, voice, 2, {{EnvKeyedNoiseNode::kLevel, 100}}));
    const struct {
        float width;
        bool same;
    } cases[] = {{0, true}, {100, false}, {50, false}, {200, false}};
    for (const auto& c : cases) {
        const std::vector<float>& dryTone = voice;
        const auto y = keyed(5, voice, 2, {{EnvKeyedNoiseNode::kLevel, 100}, {EnvKeyedNoiseNode::kWidth, c.width}});
        // Identical input on both channels, so any difference is the noise's.
        double apart = 0.0, noise = 0.0;
        // This is the second half of the frames, after the width has had time to settle.
        for (size_t f = y.size() / 4; f < y.size() / 2; ++f) {
            apart = std::max(apart, double(std::fabs(y[2 * f] - y[2 * f + 1])));
            noise = std::max(noise, double(std::fabs(y[2 * f] - dryTone[2 * f])));
        }
        EXPECT_GT(noise, 0.0);
        // The width glides, so 0 is approached, not met.
        if (c.same) {
            EXPECT_LT(apart, 0.01 * noise) << "width " << c.width;
        } else {
            // The bound is a share of the noise peak, so it does not depend on how loud the noise
            // is.
            EXPECT_GT(apart, 0.2 * noise) << "width " << c.width;
        }
    }
    // Width exactly 100 leaves each channel's own noise as it is.
    EXPECT_EQ(keyed(5, voice, 2, {{EnvKeyedNoiseNode::kLevel, 100}, {EnvKeyedNoiseNode::kWidth, 100}}), a);
}

TEST(EnvKeyedNoiseNode, LoudOutputsAreReplacedByTheDryAndCountedAndExtraChannelsPass) {
    // The tone peaks 0.001 below the limit of 8, so slight noise of the same sign as a peak
    // triggers the fallback.
    std::vector<float> x = tone(kRate / 4, 3, 220.0, 7.999f);
    for (size_t i = 2; i < x.size(); i += 3) x[i] = 0.5f;
    EnvKeyedNoiseNode node(1);
    node.setParameter(EnvKeyedNoiseNode::kLevel, 100);
    node.setParameter(EnvKeyedNoiseNode::kCharacter, 100);
    runBlocks(node, x, 3);
    EXPECT_GT(node.rejectedSamples, 0u);
    for (size_t f = 0; f < x.size() / 3; ++f) {
        ASSERT_LE(std::fabs(x[f * 3]), 8.0f);
        ASSERT_EQ(x[f * 3 + 2], 0.5f);
    }
}

}  // namespace env_keyed_noise_node_test
