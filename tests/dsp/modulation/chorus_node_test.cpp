// The chorus: dry pass-through at Mix 0, a single centred tap, voice layout
// across the stereo field and its faded relayouts, the focus filter.
#include "engine/dsp/modulation/chorus_node.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "tests/dsp/modulation/signals.h"

namespace chorus_node_test {

using namespace modulation_test;

namespace {
std::unique_ptr<ChorusNode> preparedChorus() {
    auto node = std::make_unique<ChorusNode>(3);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}

NodeTelemetry telemetryOf(ChorusNode& node) {
    NodeTelemetry t;
    EXPECT_TRUE(node.snapshotTelemetry(t));
    return t;
}
}  // namespace

TEST(ChorusNode, MixZeroPassesTheInputOnceSettled) {
    auto node = preparedChorus();
    std::vector<float> warm = noise(kRate / 2, 2, 0.5f);
    runBlocks(*node, warm, 2);
    node->setParameter(ChorusNode::kMix, 0.0f);
    const std::vector<float> in = noise(kRate, 2, 0.5f, 99);
    std::vector<float> out = in;
    runBlocks(*node, out, 2);
    for (size_t i = out.size() - size_t(kBlock) * 2; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
}

TEST(ChorusNode, OneVoiceIsASingleCentredTapAtTheBaseDelay) {
    auto node = preparedChorus();
    node->setParameter(ChorusNode::kVoices, 1.0f);
    node->setParameter(ChorusNode::kDepth, 0.0f);
    node->setParameter(ChorusNode::kHumanize, 0.0f);
    node->setParameter(ChorusNode::kMix, 100.0f);
    node->setParameter(ChorusNode::kDelay, 10.0f);
    node->setParameter(ChorusNode::kSpread, 100.0f);  // no effect on a lone voice
    // The wet signal fades in over the first blocks; the impulse comes later.
    std::vector<float> x = impulse(kRate / 2, 2, kRate * 2 / 5);
    runBlocks(*node, x, 2);
    const int echo = kRate * 2 / 5 + 480;  // 10 ms
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(loudestFrame(x, 2, ch), echo);
        EXPECT_NEAR(x[size_t(echo) * 2 + ch], 1.0f, 1e-4f);  // 1/sqrt(1), centred
    }
    const NodeTelemetry t = telemetryOf(*node);
    EXPECT_EQ(t.type, 14);
    EXPECT_EQ(t.nodeId, 3u);
    EXPECT_EQ(t.chorusVoiceCount, 1.0f);
    EXPECT_NEAR(t.chorusVoiceDelayMs[0], 10.0f, 1e-3f);
    EXPECT_EQ(t.chorusVoicePan[0], 0.0f);
    EXPECT_EQ(t.chorusVoiceDelayMs[1], 0.0f);
}

TEST(ChorusNode, VoicesSpreadAcrossTheFieldByWidth) {
    const struct {
        float voices, width;
        std::vector<float> pans;
    } cases[] = {
        {3, 100, {-1.0f, 0.0f, 1.0f}},
        {3, 0, {0.0f, 0.0f, 0.0f}},
        {5, 50, {-0.5f, -0.25f, 0.0f, 0.25f, 0.5f}},
        {6, 100, {-1.0f, -0.6f, -0.2f, 0.2f, 0.6f, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.voices << " voices, width " << c.width);
        auto node = preparedChorus();
        node->setParameter(ChorusNode::kVoices, c.voices);
        node->setParameter(ChorusNode::kWidth, c.width);
        std::vector<float> x = noise(kRate / 2, 2, 0.3f);
        runBlocks(*node, x, 2);
        const NodeTelemetry t = telemetryOf(*node);
        ASSERT_EQ(t.chorusVoiceCount, float(c.pans.size()));
        for (size_t v = 0; v < c.pans.size(); ++v) EXPECT_NEAR(t.chorusVoicePan[v], c.pans[v], 1e-4f) << v;
        for (size_t v = c.pans.size(); v < 6; ++v) EXPECT_EQ(t.chorusVoiceDelayMs[v], 0.0f) << v;
    }
}

TEST(ChorusNode, AVoiceCountChangeFadesTheWetSignalOutBeforeRelayingOut) {
    // 50 Hz keeps the voices' delays within a quarter cycle, so they add up.
    auto node = preparedChorus();
    node->setParameter(ChorusNode::kMix, 100.0f);
    std::vector<float> x = tone(kRate / 2, 2, 50.0, 0.5f);
    runBlocks(*node, x, 2);
    const double settled = rms(x, 2, 0, kRate / 2 - 4 * kBlock, kRate / 2);
    node->setParameter(ChorusNode::kVoices, 6.0f);
    std::vector<float> y = tone(kBlock * 16, 2, 50.0, 0.5f);
    runBlocks(*node, y, 2);
    // Two blocks in, the wet signal has all but faded before six voices take over.
    EXPECT_LT(rms(y, 2, 0, 2 * kBlock - 48, 2 * kBlock), settled * 0.1);
    EXPECT_GT(rms(y, 2, 0, 12 * kBlock, 16 * kBlock), settled * 0.5);
    EXPECT_EQ(telemetryOf(*node).chorusVoiceCount, 6.0f);

    // A mono block after stereo blocks is a new layout too.
    std::vector<float> mono = tone(2 * kBlock, 1, 50.0, 0.5f);
    runBlocks(*node, mono, 1);
    EXPECT_LT(rms(mono, 1, 0, 2 * kBlock - 48, 2 * kBlock), settled * 0.1);
}

TEST(ChorusNode, FocusHighPassesTheWetSignalOnlyAboveItsFloor) {
    auto wetLevelAt = [](float focusHz) {
        auto node = preparedChorus();
        node->setParameter(ChorusNode::kMix, 100.0f);
        node->setParameter(ChorusNode::kFocus, focusHz);
        std::vector<float> x = tone(kRate, 2, 60.0, 0.5f);
        runBlocks(*node, x, 2);
        return rms(x, 2, 0, kRate / 2, kRate);
    };
    const double open = wetLevelAt(20.0f);
    EXPECT_GT(open, 0.2);
    EXPECT_LT(wetLevelAt(400.0f), open * 0.05);    // 60 Hz two octaves under a 12 dB/octave cut
}

TEST(ChorusNode, HeldSettingsGiveTheSameOutputHoweverTheFramesAreCut) {
    // Run a frame at a time, every tap is read frame by frame; in blocks, a
    // settled block writes a stretch of frames and then reads each tap over
    // it. Past the first block, which lays the voices out, both must give
    // the same bits.
    const struct {
        const char* name;
        int rate, channels, block;
        float voices, delayMs, depth, spread, humanize, focusHz, width;
        bool nan;
    } cases[] = {
        {"defaults", kRate, 2, 480, 3, 14, 18, 40, 35, 20, 45, false},
        {"six voices, focus, odd blocks", kRate, 2, 97, 6, 25, 60, 100, 100, 200, 100, false},
        {"one voice, mono, long blocks", kRate, 1, 1024, 1, 40, 100, 0, 100, 20, 0, false},
        {"four channels", kRate, 4, 333, 4, 10, 50, 70, 50, 120, 80, false},
        {"shortest delay, full depth", kRate, 2, 256, 5, 1, 100, 100, 100, 20, 100, false},
        // At 8 kHz the longest taps reach into the slots a stretch overwrites.
        {"longest taps at 8 kHz", 8000, 2, 160, 6, 40, 100, 100, 100, 20, 100, false},
        {"a NaN and an infinity in the input", kRate, 2, 480, 3, 14, 18, 40, 35, 200, 45, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChorusNode> nodes[2];
        for (auto& node : nodes) {
            node = std::make_unique<ChorusNode>(3);
            node->sampleRate = uint32_t(c.rate);
            node->prepare(c.rate);
            const std::pair<int, float> settings[] = {
                {ChorusNode::kVoices, c.voices},     {ChorusNode::kDelay, c.delayMs}, {ChorusNode::kDepth, c.depth},
                {ChorusNode::kSpread, c.spread},     {ChorusNode::kHumanize, c.humanize},
                {ChorusNode::kFocus, c.focusHz},     {ChorusNode::kWidth, c.width},   {ChorusNode::kRate, 2.0f},
                {ChorusNode::kMix, 60.0f}};
            for (const auto& [index, value] : settings) node->setParameter(index, value);
        }
        std::vector<float> x = noise(c.rate, c.channels, 0.8f);
        if (c.nan) {
            x[size_t(c.rate / 2) * size_t(c.channels)] = std::numeric_limits<float>::quiet_NaN();
            x[size_t(c.rate * 3 / 4) * size_t(c.channels) + 1] = std::numeric_limits<float>::infinity();
        }
        std::vector<float> frameByFrame = x;
        runBlocks(*nodes[0], x, c.channels, c.block, c.rate);
        // The first block lays the voices out and holds the wet signal
        // faded for its length; the single frames start after it.
        nodes[1]->process(frameByFrame.data(), c.block, c.channels, c.rate);
        std::vector<float> rest(frameByFrame.begin() + c.block * c.channels, frameByFrame.end());
        runBlocks(*nodes[1], rest, c.channels, 1, c.rate);
        std::copy(rest.begin(), rest.end(), frameByFrame.begin() + c.block * c.channels);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(x[i]), std::bit_cast<uint32_t>(frameByFrame[i]))
                << "sample " << i << ": " << x[i] << " against " << frameByFrame[i];
    }
}

}  // namespace chorus_node_test
