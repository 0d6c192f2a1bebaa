// The harmonizer: its latency, the aligned dry path, the pitches and pan of
// its voices, the fundamental it tracks, and guarding against bad input.
#include "engine/dsp/pitch/harmonizer_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/pitch_estimate.h"
#include "tests/support/voiced_signal.h"

namespace harmonizer_node_test {

namespace {

// Checks the harmonizer by taking its output apart: the dry path is the input delayed by kLatency,
// so subtracting that delayed input leaves the voices alone to be measured for pitch, level and
// pan. makeHarmonizer hands out a node prepared for 48 kHz and run feeds it interleaved blocks in
// place. Where a voice is silent, outputs are compared bit for bit instead of within a tolerance.
// Parameters are changed between blocks, never inside one.
constexpr int kRate = 48000;
constexpr int kBlock = 480;
// In frames, about 26 ms at 48 kHz. Every subtraction of the dry signal rests on this number, so
// if the node's delay changes, the wet signals below turn into nonsense.
constexpr int kLatency = 1250;

std::unique_ptr<HarmonizerNode> makeHarmonizer() {
    auto node = std::make_unique<HarmonizerNode>(11);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}

void run(HarmonizerNode& node, std::vector<float>& x, int channels) {
    // Positions count interleaved samples, not frames, so a stereo block advances by 960. An
    // incomplete last block is left unprocessed.
    const size_t step = size_t(kBlock) * size_t(channels);
    for (size_t at = 0; at + step <= x.size(); at += step) node.process(x.data() + at, kBlock, channels, kRate);
}

std::vector<float> interleavedNoise(int frames, int channels) {
    std::vector<float> x(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    uint32_t s = 4321;
    for (float& v : x) {
        // The fixed seed makes runs repeatable, and as neighbouring samples differ, a delay wrong
        // by one frame fails an exact comparison.
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        v = 0.5f * (float(s) / 2147483648.0f - 1.0f);
    }
    return x;
}

}  // namespace

TEST(HarmonizerNode, LatencyIsReportedOnceTheFirstBlockHasRun) {
    auto node = makeHarmonizer();
    EXPECT_EQ(node->latencySamples(kRate), 0);
    std::vector<float> x(kBlock, 0.1f);
    run(*node, x, 1);
    EXPECT_EQ(node->latencySamples(kRate), kLatency);
    // The latency belongs to the rate the node was prepared for; at another rate audio passes
    // straight through, so the answer is 0.
    EXPECT_EQ(node->latencySamples(44100), 0);
    EXPECT_EQ(node->maxLatencySamples(), 8192);
}

TEST(HarmonizerNode, WithoutVoicesTheOutputIsTheInputDelayedBitForBit) {
    const struct {
        const char* name;
        int channels;
        bool levelsOff;  // else Mix 0
    } cases[] = {{"mono, levels 0", 1, true}, {"stereo, levels 0", 2, true}, {"stereo, mix 0", 2, false},
                 {"three channels, levels 0", 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = makeHarmonizer();
        if (c.levelsOff) {
            for (int p : {HarmonizerNode::kLevel1, HarmonizerNode::kLevel2, HarmonizerNode::kLevel3})
                node->setParameter(p, 0.0f);
        } else {
            // Here a voice does have a level, so Mix alone has to silence it.
            node->setParameter(HarmonizerNode::kLevel3, 80.0f);
            node->setParameter(HarmonizerNode::kMix, 0.0f);
        }
        const int frames = kBlock * 20;
        const std::vector<float> in = interleavedNoise(frames, c.channels);
        std::vector<float> x = in;
        run(*node, x, c.channels);
        for (int i = 0; i < frames; ++i) {
            for (int ch = 0; ch < c.channels; ++ch) {
                const size_t at = size_t(i) * size_t(c.channels) + size_t(ch);
                // Channels past the second pass through without delay.
                const int delay = ch < 2 ? kLatency : 0;
                // The first 1250 frames come out as zeros while the delay line fills; frame 1250
                // then carries input frame 0.
                const float expected = i >= delay ? in[size_t(i - delay) * size_t(c.channels) + size_t(ch)] : 0.0f;
                ASSERT_EQ(x[at], expected) << "frame " << i << " channel " << ch;
            }
        }
    }
}

TEST(HarmonizerNode, SpreadPansTheFirstTwoVoicesApart) {
    // The gains follow a constant-power law: cosine and sine of an angle that starts at 45 degrees
    // and moves by 45 times the spread. At 0.6 voice 0 sits at 45 - 27 = 18 degrees, giving 0.9511
    // and 0.3090, whose squares add up to 1. Voice 1 mirrors it and voice 2 stays in the centre.
    const struct {
        int voice;
        float spread, left, right;
    } cases[] = {
        {0, 0.6f, 0.9511f, 0.3090f}, {1, 0.6f, 0.3090f, 0.9511f}, {2, 0.6f, 0.7071f, 0.7071f},
        {0, 0.0f, 0.7071f, 0.7071f}, {0, 1.0f, 1.0f, 0.0f},        {1, 1.0f, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "voice " << c.voice << " spread " << c.spread);
        // Starting at -1, which is no valid gain, exposes an output that panGains fails to write.
        float left = -1.0f, right = -1.0f;
        HarmonizerNode::panGains(c.voice, c.spread, left, right);
        EXPECT_NEAR(left, c.left, 1e-4f);
        EXPECT_NEAR(right, c.right, 1e-4f);
    }
}

TEST(HarmonizerNode, EachVoiceSoundsItsIntervalAtItsPanGain) {
    const double f0 = 150.0;
    const struct {
        int voice;
        float interval;
        int channels;
        float gain0, gain1;  // expected wet gain on channels 0 and 1
    } cases[] = {
        {0, 7.0f, 2, 0.9511f, 0.3090f},
        {1, -5.0f, 2, 0.3090f, 0.9511f},
        {2, 12.0f, 1, 0.7071f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "voice " << c.voice);
        auto node = makeHarmonizer();
        // Adding v to kLevel1 needs the three level parameters to be numbered in a row; the same
        // goes for the intervals below.
        for (int v = 0; v < 3; ++v) node->setParameter(HarmonizerNode::kLevel1 + v, v == c.voice ? 100.0f : 0.0f);
        node->setParameter(HarmonizerNode::kInterval1 + c.voice, c.interval);
        node->setParameter(HarmonizerNode::kHumanize, 0.0f);
        const int frames = kRate * 3 / 2;
        const std::vector<float> voice = voicedSignal(kRate, frames, [&](int) { return f0; }, vowelA());
        std::vector<float> x(size_t(frames) * size_t(c.channels));
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch) x[size_t(i) * size_t(c.channels) + size_t(ch)] = voice[size_t(i)];
        run(*node, x, c.channels);
        // Take the aligned dry signal away and what is left is the voice.
        std::vector<std::vector<float>> wet(size_t(c.channels), std::vector<float>(size_t(frames), 0.0f));
        // Earlier frames have no matching input to subtract, so they stay 0 in the wet signal.
        for (int i = kLatency; i < frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                wet[size_t(ch)][size_t(i)] = x[size_t(i) * size_t(c.channels) + size_t(ch)] - voice[size_t(i - kLatency)];
        // For 150 Hz this gives about 224.7 Hz at +7 semitones, 112.4 Hz at -5 and 300 Hz at +12.
        const double target = f0 * std::pow(2.0, c.interval / 12.0);
        EXPECT_NEAR(medianPitchHz(wet[0], size_t(kRate / 2), size_t(kRate / 2), kRate), target, target * 0.005);
        if (c.channels == 2) {
            double e0 = 0.0, e1 = 0.0;
            for (int i = kRate / 2; i < frames; ++i) {
                e0 += double(wet[0][size_t(i)]) * wet[0][size_t(i)];
                e1 += double(wet[1][size_t(i)]) * wet[1][size_t(i)];
            }
            // Comparing the channels with each other cancels the voice's own loudness. For voice 0
            // the ratio is 0.3090 / 0.9511, about 0.325.
            EXPECT_NEAR(std::sqrt(e1 / e0), c.gain1 / c.gain0, 0.01);
        }
        // The tracker reports the pitch of the singer, not of the added voice, so the interval
        // plays no part here.
        EXPECT_GT(node->trackedFundamentalHz(), f0 * 0.99);
        EXPECT_LT(node->trackedFundamentalHz(), f0 * 1.01);
        EXPECT_EQ(node->rejectedSamples, 0u);
    }
}

TEST(HarmonizerNode, SilenceDropsTheTrackedFundamental) {
    auto node = makeHarmonizer();
    std::vector<float> x = voicedSignal(kRate, kRate / 2, [](int) { return 200.0; }, vowelA());
    run(*node, x, 1);
    EXPECT_NEAR(node->trackedFundamentalHz(), 200.0f, 2.0f);
    // A tenth of a second is ten blocks, and the value must then be exactly 0, not merely small.
    std::vector<float> silence(size_t(kRate / 10), 0.0f);
    run(*node, silence, 1);
    EXPECT_EQ(node->trackedFundamentalHz(), 0.0f);
}

TEST(HarmonizerNode, NonFiniteInputIsCountedAndNeverComesBackOut) {
    auto node = makeHarmonizer();
    std::vector<float> x = interleavedNoise(kBlock * 10, 2);
    // With two channels, index 1001 is frame 500 on channel 1 and index 2002 is frame 1001 on
    // channel 0, so both channels and two different blocks are hit.
    x[1001] = std::nanf("");
    x[2002] = -INFINITY;
    run(*node, x, 2);
    EXPECT_GE(node->rejectedSamples, 2u);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(std::isfinite(x[i])) << i;
}

TEST(HarmonizerNode, BlocksAtAnotherRatePassUntouched) {
    auto node = makeHarmonizer();
    const std::vector<float> in = interleavedNoise(kBlock, 2);
    std::vector<float> x = in;
    // Calls process directly because run always passes 48 kHz. The comparison below also rules out
    // any delay.
    node->process(x.data(), kBlock, 2, 44100);
    EXPECT_EQ(x, in);
    EXPECT_EQ(node->latencySamples(44100), 0);
}

TEST(HarmonizerNode, AVoiceBroughtBackFromLevelZeroReturnsCleanAndInTune) {
    // When a voice comes back from level 0 it must sound its interval at
    // once, without frames left over from before.
    const double f0 = 140.0;
    auto node = makeHarmonizer();
    // The first hop after the voice returns randomises its phases, so the
    // peak of the return differs from seed to seed (above 1.2x the steady
    // peak for 2 seeds in 80): the test judges one output, every run.
    node->seedStretchers(1);
    for (int p : {HarmonizerNode::kLevel1, HarmonizerNode::kLevel2, HarmonizerNode::kLevel3})
        node->setParameter(p, 0.0f);
    node->setParameter(HarmonizerNode::kInterval2, 7.0f);
    node->setParameter(HarmonizerNode::kHumanize, 0.0f);
    const int frames = kRate * 2;
    const int back = kRate;  // a whole number of blocks
    const std::vector<float> voice = voicedSignal(kRate, frames, [&](int) { return f0; }, vowelA());
    std::vector<float> x = voice;
    // Heard for a moment first, so a stale frame would have something to replay.
    node->setParameter(HarmonizerNode::kLevel2, 100.0f);
    run(*node, x, 1);
    // The same node goes on with its state from the first pass while the input starts again from
    // the top.
    x = voice;
    node->setParameter(HarmonizerNode::kLevel2, 0.0f);
    for (int at = 0; at < back; at += kBlock) node->process(x.data() + at, kBlock, 1, kRate);
    node->setParameter(HarmonizerNode::kLevel2, 100.0f);
    for (int at = back; at < frames; at += kBlock) node->process(x.data() + at, kBlock, 1, kRate);
    std::vector<float> wet(size_t(frames), 0.0f);
    // The first 1250 frames of this pass still carry the delayed end of the previous one, so they
    // are skipped.
    for (int i = kLatency; i < frames; ++i) wet[size_t(i)] = x[size_t(i)] - voice[size_t(i - kLatency)];
    for (int i = 0; i < back; ++i) ASSERT_EQ(wet[size_t(i)], 0.0f) << i;
    float steadyPeak = 0.0f, returnPeak = 0.0f;
    // The steady peak is taken from half a second after the return, the return peak from its first
    // 2500 frames, so the two stretches do not overlap.
    for (int i = back + kRate / 2; i < frames; ++i) steadyPeak = std::max(steadyPeak, std::fabs(wet[size_t(i)]));
    for (int i = back; i < back + 2 * kLatency; ++i) returnPeak = std::max(returnPeak, std::fabs(wet[size_t(i)]));
    // Guards the next check: with a voice that never came back, both peaks would be near 0 and the
    // comparison would mean nothing.
    EXPECT_GT(steadyPeak, 0.04f);
    EXPECT_LE(returnPeak, steadyPeak * 1.2f);
    const double target = f0 * std::pow(2.0, 7.0 / 12.0);
    EXPECT_NEAR(medianPitchHz(wet, size_t(back + kRate / 4), size_t(kRate / 2), kRate), target, target * 0.005);
}

// Raising a voice's level or the Mix from 0 sounds, from the first block on,
// exactly as a harmonizer in which that voice was never silent.
TEST(HarmonizerNode, AVoiceRaisedFromZeroSoundsAsIfItHadRunThroughout) {
    const int frames = kRate * 2;
    const int raised = kRate / 2;  // a whole number of blocks
    const std::vector<float> voice = voicedSignal(kRate, frames, [](int) { return 160.0; }, vowelA());
    const struct {
        int param;
        const char* what;
    } cases[] = {{HarmonizerNode::kLevel3, "Level 3"}, {HarmonizerNode::kMix, "Mix"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto idled = makeHarmonizer(), steady = makeHarmonizer();
        for (HarmonizerNode* node : {idled.get(), steady.get()}) {
            // Both nodes need the same seed, as their randomised phases would otherwise differ and
            // no exact match would be possible.
            node->seedStretchers(7);
            node->setParameter(HarmonizerNode::kLevel3, 80.0f);
        }
        std::vector<float> a = voice, b = voice;
        idled->setParameter(c.param, 0.0f);
        for (int at = 0; at < frames; at += kBlock) {
            // The value restored must equal what the steady node has held all along: 80 as set
            // above for the level, and 100 for Mix, which the steady node leaves at its default.
            if (at == raised) idled->setParameter(c.param, c.param == HarmonizerNode::kMix ? 100.0f : 80.0f);
            idled->process(a.data() + at, kBlock, 1, kRate);
            steady->process(b.data() + at, kBlock, 1, kRate);
        }
        // Exact equality from the very first raised frame leaves no room for a fade-in or a
        // restart of the voice.
        for (int i = raised; i < frames; ++i) ASSERT_EQ(a[size_t(i)], b[size_t(i)]) << "frame " << i;
    }
}

}  // namespace harmonizer_node_test
