// The grain speak node: activity with its hysteresis, which grains a voice's
// loudness picks and at what rate, the sequence a node id fixes, ducking and
// the instant cuts, and channel handling.
#include "engine/dsp/synthesis/grain_speak_node.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/synthesis/grain_bank.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace grain_speak_node_test {

using namespace dynamics_test;

namespace {

std::unique_ptr<GrainSpeakNode> makeGrains(uint32_t id = 1) {
    std::unique_ptr<DspNode> node = makeDspNode(GrainSpeakNode::kType, id);
    return std::unique_ptr<GrainSpeakNode>(static_cast<GrainSpeakNode*>(node.release()));
}

// The node's own threshold arithmetic, so "exactly at the threshold" is exact.
float thresholdOf(float db) { return std::pow(10.0f, db / 20.0f); }

std::vector<float> steady(int frames, int channels, float level) {
    return std::vector<float>(size_t(frames) * size_t(channels), level);
}

// Syllables: 150 ms bursts of a 180 Hz tone at varying loudness, 450 ms apart.
std::vector<float> syllables(int frames, int channels) {
    std::vector<float> x(size_t(frames) * size_t(channels), 0.0f);
    for (int i = 0; i < frames; ++i) {
        const int syllable = i / (kRate * 45 / 100);
        if (i % (kRate * 45 / 100) > kRate * 15 / 100) continue;
        const float level = 0.05f + 0.1f * float(syllable % 4);
        const float v = level * float(std::sin(2.0 * M_PI * 180.0 * i / kRate));
        for (int c = 0; c < channels; ++c) x[size_t(i) * size_t(channels) + size_t(c)] = v;
    }
    return x;
}

// Grain indexes of the starts after the first, over `seconds` of steady input.
std::vector<int> drawnGrains(uint32_t id, float level, float varyPercent, double seconds) {
    auto node = makeGrains(id);
    node->setParameter(GrainSpeakNode::kVary, varyPercent);
    std::vector<int> grains;
    uint64_t seen = 0;
    std::vector<float> block;
    for (int b = 0; b < int(seconds * kRate / 64); ++b) {
        block = steady(64, 1, level);
        node->process(block.data(), 64, 1, kRate);
        if (node->grainsStarted() != seen) {
            if (seen > 0) grains.push_back(node->lastGrain());
            seen = node->grainsStarted();
        }
    }
    return grains;
}

}  // namespace

TEST(GrainSpeakNode, ActivityNeedsTheThresholdPassedAndEndsBelowHalfOfIt) {
    const float theta = thresholdOf(-38.0f);
    const struct {
        float level;
        bool active;
    } steps[] = {{theta, false}, {theta * 1.01f, true}, {theta * 0.55f, true}, {theta * 0.45f, false},
                 {theta * 0.9f, false}};
    auto node = makeGrains();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.level / theta);
        std::vector<float> x = steady(kRate, 2, s.level);
        runBlocks(*node, x, 2);
        EXPECT_EQ(node->isActive(), s.active);
    }
    // The first activity started a grain at once; none started while inactive.
    EXPECT_GE(node->grainsStarted(), 1u);
}

TEST(GrainSpeakNode, LoudnessAndVarySteerWhichGrainsArePicked) {
    const float theta = thresholdOf(-38.0f);
    const struct {
        float level;  // steady envelope
        float vary;
        int lowest, highest;
    } cases[] = {
        {20.0f * theta, 0.0f, 12, 18},   // loudness 1: pick 0.60..0.90
        {4.0f * theta, 0.0f, 7, 13},     // loudness 0.5: pick 0.35..0.65
        {20.0f * theta, 100.0f, 5, 19},  // the spread widens to ±0.5 before the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level / theta << " x threshold, vary " << c.vary);
        std::vector<int> all;
        for (uint32_t id = 1; id <= 12; ++id) {
            const std::vector<int> drawn = drawnGrains(id, c.level, c.vary, 3.0);
            all.insert(all.end(), drawn.begin(), drawn.end());
        }
        ASSERT_GE(all.size(), 40u);
        const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
        EXPECT_GE(*lo, c.lowest);
        EXPECT_LE(*hi, c.highest);
        EXPECT_LE(*lo, c.lowest + 1);
        EXPECT_GE(*hi, c.highest - 1);
    }
}

TEST(GrainSpeakNode, GrainsKeepTheirPitchAtAnyEngineRate) {
    // Vary 0 and a loud voice: every grain plays 10 % fast, on top of the
    // ratio of the grains' rate to the engine's.
    for (int rate : {48000, 44100, 96000}) {
        auto node = makeGrains();
        node->setParameter(GrainSpeakNode::kVary, 0.0f);
        std::vector<float> x = steady(rate * 2, 1, 0.5f);
        runBlocks(*node, x, 1, kBlock, rate);
        ASSERT_GE(node->grainsStarted(), 2u);
        EXPECT_FLOAT_EQ(node->lastRate(), 1.1f * 48000.0f / float(rate)) << rate;
    }
}

TEST(GrainSpeakNode, TheNodeIdFixesTheGrainSequence) {
    const std::vector<float> input = syllables(kRate * 4, 2);
    std::vector<float> a = input, b = input, c = input;
    auto first = makeGrains(5), again = makeGrains(5), other = makeGrains(6);
    runBlocks(*first, a, 2);
    runBlocks(*again, b, 2);
    runBlocks(*other, c, 2);
    EXPECT_GE(first->grainsStarted(), 8u);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
    EXPECT_NE(std::memcmp(a.data(), c.data(), a.size() * 4), 0);
}

TEST(GrainSpeakNode, TheVoiceIsDuckedUnderTheGrainsAndReturnsWhenItFallsSilent) {
    const float theta = thresholdOf(-38.0f);
    auto node = makeGrains();
    node->setParameter(GrainSpeakNode::kLevel, 0.0f);  // leaves only the ducked voice
    std::vector<float> loud = tone(kRate / 2, 1, 200.0, 0.3f);
    runBlocks(*node, loud, 1);
    float tail = 0.0f;
    for (size_t i = loud.size() - 4800; i < loud.size(); ++i) tail = std::max(tail, std::fabs(loud[i]));
    EXPECT_LT(tail, 1e-4f);

    // Under half the threshold the voice comes back within a few ms of the
    // envelope's 70 ms release.
    // No grain starts once it is inactive.
    std::vector<float> quiet = tone(kRate, 1, 200.0, 0.3f * theta);
    const std::vector<float> quietIn = quiet;
    uint64_t startedWhenInactive = 0;
    for (int at = 0; at < kRate; at += 48) {
        node->process(quiet.data() + at, 48, 1, kRate);
        if (!node->isActive() && startedWhenInactive == 0) startedWhenInactive = node->grainsStarted();
    }
    EXPECT_FALSE(node->isActive());
    for (size_t i = quiet.size() / 2; i < quiet.size(); ++i) ASSERT_NEAR(quiet[i], quietIn[i], 1e-6f) << i;
    EXPECT_EQ(node->grainsStarted(), startedWhenInactive);
}

TEST(GrainSpeakNode, LevelAndMixAtZeroCutAtOnce) {
    const struct {
        int param;
        bool grainsHeard;
        bool voiceHeard;
    } cases[] = {{GrainSpeakNode::kLevel, false, false}, {GrainSpeakNode::kMix, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        auto node = makeGrains();
        std::vector<float> warm = steady(kRate / 4, 1, 0.2f);
        runBlocks(*node, warm, 1);
        ASSERT_TRUE(node->isActive());
        node->setParameter(c.param, 0.0f);
        std::vector<float> x = steady(kBlock, 1, 0.2f);
        node->process(x.data(), kBlock, 1, kRate);
        // Level 0: the ducked voice is all that is left, 100 dB down (the
        // voice weight stalls a few float steps short of 1); Mix 0: the input.
        for (float v : x) ASSERT_NEAR(v, c.voiceHeard ? 0.2f : 0.0f, 2e-5f);
    }
}

TEST(GrainSpeakNode, OnlyChannelsZeroAndOneAreTouched) {
    auto node = makeGrains();
    std::vector<float> x = syllables(kRate, 3);
    for (size_t i = 2; i < x.size(); i += 3) x[i] = 0.125f;
    const std::vector<float> input = x;
    runBlocks(*node, x, 3);
    bool changed[2] = {false, false};
    for (size_t i = 0; i < x.size(); i += 3) {
        ASSERT_EQ(x[i + 2], 0.125f);
        changed[0] = changed[0] || x[i] != input[i];
        changed[1] = changed[1] || x[i + 1] != input[i + 1];
    }
    EXPECT_TRUE(changed[0] && changed[1]);
}

}  // namespace grain_speak_node_test
