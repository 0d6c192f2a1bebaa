// The keyed replace: when a tonal voice is replaced and released, what never
// counts as voice, the instant cuts, the spill and channel handling.
#include "engine/dsp/synthesis/keyed_replace_node.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/dsp/node_factory.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace keyed_replace_node_test {

using namespace dynamics_test;

namespace {

std::unique_ptr<KeyedReplaceNode> makeReplace() {
    std::unique_ptr<DspNode> node = makeDspNode(KeyedReplaceNode::kType, 1);
    return std::unique_ptr<KeyedReplaceNode>(static_cast<KeyedReplaceNode*>(node.release()));
}

// Amplitude of `hz` in frames [from, from + length) of channel `c`, by
// correlation with a sine and cosine over whole cycles.
double amplitudeAt(const std::vector<float>& x, int channels, int c, double hz, int from, int length) {
    double re = 0.0, im = 0.0;
    for (int i = from; i < from + length; ++i) {
        const double v = x[size_t(i) * size_t(channels) + size_t(c)];
        re += v * std::cos(2.0 * M_PI * hz * i / kRate);
        im += v * std::sin(2.0 * M_PI * hz * i / kRate);
    }
    return 2.0 * std::hypot(re, im) / length;
}

std::vector<float> whiteNoise(int frames, int channels, float peak) {
    std::vector<float> x(size_t(frames) * size_t(channels));
    uint32_t seed = 17;
    for (float& v : x) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        v = peak * (float(seed) / 4294967296.0f * 2.0f - 1.0f);
    }
    return x;
}

int firstChangedFrame(const std::vector<float>& in, const std::vector<float>& out, int channels) {
    for (size_t i = 0; i < in.size(); ++i)
        if (std::fabs(in[i] - out[i]) > 1e-4f) return int(i / size_t(channels));
    return -1;
}

const float kSineAmplitude = dbToAmplitude(-35.0 + 20.0);  // 20 dB over the default threshold
constexpr int kMs = kRate / 1000;

}  // namespace

TEST(KeyedReplaceNode, ATonalVoiceIsReplacedAfterTheHoldAndReturnsWhenItStops) {
    auto node = makeReplace();
    std::vector<float> in = tone(kRate / 2, 2, 200.0, kSineAmplitude);
    std::vector<float> quiet(size_t(kRate / 2) * 2, 0.0f);
    in.insert(in.end(), quiet.begin(), quiet.end());
    std::vector<float> out = in;
    runBlocks(*node, out, 2);

    // 25 ms of hold, counted once the fast follower passes the threshold a
    // fraction of a millisecond in.
    const int opened = firstChangedFrame(in, out, 2);
    EXPECT_GE(opened, 25 * kMs);
    EXPECT_LE(opened, 26 * kMs);
    // Before: the voice untouched. Three ramp constants later: the 1 kHz tone
    // at Level 70 % on both channels, the voice gone.
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(amplitudeAt(out, 2, c, 200.0, 15 * kMs, 10 * kMs), kSineAmplitude, 1e-3);
        EXPECT_LT(amplitudeAt(out, 2, c, 1000.0, 15 * kMs, 10 * kMs), 1e-3);
        EXPECT_NEAR(amplitudeAt(out, 2, c, 1000.0, opened + 9 * kMs, 10 * kMs), 0.7, 0.01);
        EXPECT_LT(amplitudeAt(out, 2, c, 200.0, opened + 9 * kMs, 10 * kMs), 0.01);
    }
    // One ramp constant after opening the tone has most of the way.
    EXPECT_NEAR(amplitudeAt(out, 2, 0, 1000.0, opened + 2 * kMs, 2 * kMs), 0.7 * 0.63, 0.07);

    // After the sine stops the slow follower falls under half the threshold
    // (42 ms release at the default tightness: ln 20 of them) and the tone fades.
    const int stop = kRate / 2;
    EXPECT_GT(amplitudeAt(out, 2, 0, 1000.0, stop + 60 * kMs, 10 * kMs), 0.6);
    EXPECT_LT(amplitudeAt(out, 2, 0, 1000.0, stop + 200 * kMs, 10 * kMs), 1e-3);
    EXPECT_FALSE(node->isOpen());
}

TEST(KeyedReplaceNode, WhatDoesNotCountAsVoiceIsNeverReplaced) {
    const struct {
        const char* what;
        std::vector<float> input;
    } cases[] = {
        {"white noise at the sine's level", whiteNoise(kRate, 2, kSineAmplitude)},
        {"a sine at the threshold's level", tone(kRate, 2, 200.0, dbToAmplitude(-36.0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto node = makeReplace();
        std::vector<float> out = c.input;
        runBlocks(*node, out, 2);
        EXPECT_EQ(firstChangedFrame(c.input, out, 2), -1);
        EXPECT_FALSE(node->isOpen());
    }

    // Non-finite samples between the sine's samples do not feed the detector.
    std::vector<float> in = tone(kRate / 4, 2, 200.0, dbToAmplitude(-40.0));
    for (size_t i = 0; i < in.size(); i += 20) in[i] = (i / 20) % 2 ? INFINITY : NAN;
    auto node = makeReplace();
    runBlocks(*node, in, 2);
    EXPECT_FALSE(node->isOpen());
}

TEST(KeyedReplaceNode, LevelAndMixAtZeroCutAtOnceOtherValuesGlide) {
    const struct {
        int param;
        float value;
        bool toneRemains;  // in the frame right after the change
        bool voiceReturns;
    } cases[] = {
        {KeyedReplaceNode::kLevel, 0.0f, false, false},
        {KeyedReplaceNode::kMix, 0.0f, false, true},
        {KeyedReplaceNode::kLevel, 1.0f, true, false},
        {KeyedReplaceNode::kMix, 1.0f, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.param << " = " << c.value);
        auto node = makeReplace();
        std::vector<float> warm = tone(kRate / 4, 1, 200.0, kSineAmplitude);
        runBlocks(*node, warm, 1);
        ASSERT_TRUE(node->isOpen());
        node->setParameter(c.param, c.value);
        std::vector<float> in = tone(kRate / 4, 1, 200.0, kSineAmplitude);
        std::vector<float> out = in;
        runBlocks(*node, out, 1);
        const double residue = amplitudeAt(out, 1, 0, 1000.0, 0, 5 * kMs);
        EXPECT_EQ(residue > 0.1, c.toneRemains) << residue;
        const double voice = amplitudeAt(out, 1, 0, 200.0, 0, 5 * kMs);
        EXPECT_EQ(voice > kSineAmplitude * 0.99, c.voiceReturns) << voice;
        if (c.param == KeyedReplaceNode::kMix && c.value == 0.0f) {
            EXPECT_EQ(firstChangedFrame(in, out, 1), -1);
        }
    }
}

TEST(KeyedReplaceNode, SpillKeepsTheVoiceUnderTheToneAndMonoTouchesChannelZeroOnly) {
    auto node = makeReplace();
    node->setParameter(KeyedReplaceNode::kSpill, 100.0f);
    std::vector<float> in = tone(kRate / 4, 1, 200.0, kSineAmplitude);
    std::vector<float> out = in;
    runBlocks(*node, out, 1);
    const int late = kRate / 4 - 10 * kMs;
    EXPECT_NEAR(amplitudeAt(out, 1, 0, 200.0, late, 10 * kMs), kSineAmplitude, 1e-3);
    EXPECT_NEAR(amplitudeAt(out, 1, 0, 1000.0, late, 10 * kMs), 0.7, 0.01);

    // Three channels: the third is neither read nor written.
    auto wide = makeReplace();
    std::vector<float> three = tone(kRate / 4, 3, 200.0, kSineAmplitude);
    for (size_t i = 2; i < three.size(); i += 3) three[i] = 0.25f;
    runBlocks(*wide, three, 3);
    for (size_t i = 2; i < three.size(); i += 3) ASSERT_EQ(three[i], 0.25f) << i;
    EXPECT_NEAR(amplitudeAt(three, 3, 1, 1000.0, late, 10 * kMs), 0.7, 0.01);
}

}  // namespace keyed_replace_node_test
