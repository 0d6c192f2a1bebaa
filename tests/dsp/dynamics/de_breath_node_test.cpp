// The breath reducer: off at Reduction 0, its latency and the gliding delay,
// a steady vowel left alone, a breath between phrases turned down to the
// floor and released by the next phrase, bad samples, and no allocation.
#include "engine/dsp/dynamics/de_breath_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/dsp/node_telemetry_json.h"
#include "tests/dsp/dynamics/block_runner.h"
#include "tests/dsp/dynamics/voice_signals.h"

namespace de_breath_node_test {

using namespace dynamics_test;

namespace {

// Both parameters are set on every node, so no test here leans on the node's own defaults. With
// the default lookahead of 0 the node adds no latency, and output can be compared with input at
// the same index. The id 3 comes back as nodeId in the telemetry text at the end.
std::unique_ptr<DspNode> makeDeBreath(float reduction = 60.0f, float lookaheadMs = 0.0f) {
    std::unique_ptr<DspNode> node = makeDspNode(DeBreathNode::kType, 3);
    node->setParameter(DeBreathNode::kReduction, reduction);
    node->setParameter(DeBreathNode::kLookahead, lookaheadMs);
    return node;
}

// EXPECT is used because ASSERT cannot return from a function that gives back a value. A refused
// snapshot is recorded as a failure and the test carries on.
NodeTelemetry telemetryOf(DspNode& node) {
    NodeTelemetry t;
    EXPECT_TRUE(node.snapshotTelemetry(t));
    return t;
}

// A vowel on a steady 150 Hz pitch.
std::vector<float> steadyVowel(int frames, float peak) {
    std::vector<float> x(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        double s = 0.0;
        // Twenty harmonics at 1/h reach up to 3000 Hz. Their sum peaks near 1.78, so the factor
        // 0.55 puts the loudest sample at about the requested peak.
        for (int h = 1; h <= 20; ++h) s += std::sin(2.0 * M_PI * 150.0 * h * i / kRate) / h;
        x[size_t(i)] = float(peak * 0.55 * s);
    }
    return x;
}

// A breath: quiet noise, darkened by two low-pass poles at 1.2 kHz.
std::vector<float> breathNoise(int frames, float peak) {
    // The two poles leave white noise about a fifth of its RMS level, so it starts three times
    // louder to make up for part of that loss.
    std::vector<float> x = whiteNoise(frames, peak * 3.0f, 77);
    float lp1 = 0.0f, lp2 = 0.0f;
    const float c = float(1.0 - std::exp(-2.0 * M_PI * 1200.0 / kRate));
    for (float& v : x) {
        lp1 += (v - lp1) * c;
        // The second pole runs on the new output of the first, and its state becomes the sample,
        // so the order of these two lines matters.
        v = lp2 += (lp1 - lp2) * c;
    }
    return x;
}

// Phrase, breath, phrase: 1 s of vowel, 1 s of breath, 1 s of vowel.
struct Phrases {
    std::vector<float> x;
    int breathFrom, breathTo;
};
Phrases phraseBreathPhrase() {
    const std::vector<float> vowel = steadyVowel(kRate, 0.3f), breath = breathNoise(kRate, 0.02f);
    Phrases p;
    p.x = vowel;
    p.breathFrom = int(p.x.size());
    p.x.insert(p.x.end(), breath.begin(), breath.end());
    p.breathTo = int(p.x.size());
    p.x.insert(p.x.end(), vowel.begin(), vowel.end());
    return p;
}

}  // namespace

// Latency is in whole samples and needs Reduction on and the 48 kHz rate, while telemetry reports
// the lookahead in milliseconds without knowing a rate. So 120 ms at 44100 Hz reads 0 samples but
// 120 ms, and 0.01 ms is 0.48 of a sample, which gives 0 samples but still 0.01 ms. A request for
// 500 ms is held to 120 ms, or 5760 samples.
TEST(DeBreathNode, LatencyFollowsLookaheadWhileReductionIsOn) {
    const struct {
        float reduction, lookaheadMs;
        int rate, latency;
        float telemetryMs;
    } cases[] = {
        {60, 0, 48000, 0, 0},        {60, 120, 48000, 5760, 120}, {0, 120, 48000, 0, 0},
        {100, 10, 48000, 480, 10},   {60, 500, 48000, 5760, 120}, {60, 120, 44100, 0, 120},
        {1, 0.01f, 48000, 0, 0.01f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reduction << "% " << c.lookaheadMs << " ms at " << c.rate);
        std::unique_ptr<DspNode> node = makeDeBreath(c.reduction, c.lookaheadMs);
        EXPECT_EQ(node->latencySamples(c.rate), c.latency);
        // The maximum stays put whatever the settings or rate: 120 ms at 48 samples per
        // millisecond.
        EXPECT_EQ(node->maxLatencySamples(), 5760);
        EXPECT_FLOAT_EQ(telemetryOf(*node).deBreathLatencyMs, c.telemetryMs);
    }
}

TEST(DeBreathNode, IdleOrAtAnUnpreparedRateItLeavesAudioUntouched) {
    const Phrases p = phraseBreathPhrase();
    const struct {
        float reduction, lookaheadMs;
        int rate;
    } cases[] = {{0, 0, 48000}, {0, 120, 48000}, {100, 120, 44100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reduction << "% " << c.lookaheadMs << " ms at " << c.rate);
        std::unique_ptr<DspNode> node = makeDeBreath(c.reduction, c.lookaheadMs);
        std::vector<float> out = p.x;
        runBlocks(*node, out, 1, kBlock, c.rate);
        // A bytewise compare allows no rounding at all, and the signal holds a breath that an
        // active node would turn down. The last case has Reduction and lookahead on, so there the
        // rate alone keeps the node out.
        EXPECT_EQ(std::memcmp(out.data(), p.x.data(), out.size() * sizeof(float)), 0);
        EXPECT_EQ(telemetryOf(*node).deBreathState, 0);
    }
}

TEST(DeBreathNode, LookaheadDelayGlidesAQuarterSamplePerSampleToTheLatency) {
    std::unique_ptr<DspNode> node = makeDeBreath(60.0f, 120.0f);
    // Silence through the glide (5760 / 0.25 samples), then an impulse.
    const int at = 23040 + 1000;
    std::vector<float> x(size_t(at) + 8000, 0.0f);
    x[size_t(at)] = 0.5f;
    // Blocks of 100 frames are used here and the helper's default size below, so the glide is seen
    // at two ways of cutting up the signal.
    runBlocks(*node, x, 1, 100);
    int peak = at;
    for (int i = at; i < int(x.size()); ++i)
        if (std::fabs(x[size_t(i)]) > std::fabs(x[size_t(peak)])) peak = i;
    EXPECT_EQ(peak - at, 5760);
    EXPECT_NEAR(x[size_t(peak)], 0.5f, 1e-5f) << "silence is no breath: the gain stays at 1";

    // Mid-glide the line still stretches a quarter sample per sample, so an
    // impulse entering at sample t leaves at t' with t' - t = t' / 4.
    node = makeDeBreath(60.0f, 120.0f);
    std::vector<float> y(11520 + 6000, 0.0f);
    y[11520] = 0.5f;
    runBlocks(*node, y, 1);
    int early = 11520;
    for (int i = 11520; i < int(y.size()); ++i)
        if (std::fabs(y[size_t(i)]) > std::fabs(y[size_t(early)])) early = i;
    // Solving t' - 11520 = t' / 4 gives t' = 15360, which is 3840 samples after entry. The delay
    // is moving by fractions of a sample, so the peak may land a sample or two off.
    EXPECT_NEAR(early - 11520, 3840, 2);
}

TEST(DeBreathNode, EveryChannelOfAFrameGetsTheSameLookaheadDelay) {
    for (int channels : {1, 2, 4, 8}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        // A lookahead of 50 ms is 2400 samples, and gliding there takes 2400 / 0.25 = 9600
        // samples. The first impulse enters 1000 frames after that.
        std::unique_ptr<DspNode> node = makeDeBreath(60.0f, 50.0f);
        // Past the glide to 2400 samples, an impulse on each channel, a few
        // samples apart so a channel cannot borrow another's.
        const int at = 9600 + 1000;
        std::vector<float> x(size_t(at + 4000) * size_t(channels), 0.0f);
        for (int c = 0; c < channels; ++c) x[size_t(at + 7 * c) * size_t(channels) + size_t(c)] = 0.5f;
        runBlocks(*node, x, channels);
        for (int c = 0; c < channels; ++c) {
            int peak = 0;
            for (int i = 0; i < int(x.size()) / channels; ++i)
                if (std::fabs(x[size_t(i) * size_t(channels) + size_t(c)]) >
                    std::fabs(x[size_t(peak) * size_t(channels) + size_t(c)]))
                    peak = i;
            // With 7 frames between neighbouring impulses, a channel that read its neighbour's
            // delay line would show its peak 7 frames off. The match is exact because the delay
            // has stopped moving.
            EXPECT_EQ(peak - (at + 7 * c), 2400) << "channel " << c;
            EXPECT_NEAR(x[size_t(peak) * size_t(channels) + size_t(c)], 0.5f, 1e-5f) << "channel " << c;
        }
    }
}

TEST(DeBreathNode, ASteadyVowelIsHeldAsVoicedAndPassesBitExactWithoutLookahead) {
    std::unique_ptr<DspNode> node = makeDeBreath(100.0f);
    const std::vector<float> in = steadyVowel(kRate * 2, 0.3f);
    std::vector<float> out = in;
    // Blocks are fed by hand so telemetry can be read after each one. The last call also passes a
    // full kBlock, so the signal must be a whole number of blocks long.
    for (int at = 0; at < int(out.size()); at += kBlock) {
        node->process(out.data() + at, kBlock, 1, kRate);
        ASSERT_EQ(telemetryOf(*node).deBreathState, 0) << "at " << at;
    }
    const NodeTelemetry t = telemetryOf(*node);
    EXPECT_GT(t.deBreathNac, 0.6f);
    // The threshold and the ceiling read the same here at Reduction 100 as in the telemetry text
    // test at Reduction 60 with lookahead, so neither setting moves them.
    EXPECT_FLOAT_EQ(t.deBreathNacThreshold, 0.45f);
    EXPECT_FLOAT_EQ(t.deBreathZcrCeilHz, 7500.0f);
    EXPECT_EQ(t.deBreathQualify, 0.0f);
    EXPECT_EQ(t.deBreathGainDb, 0.0f);
    // With no lookahead there is no delay to allow for, so equal bytes mean the gain was exactly 1
    // on every sample.
    EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
}

TEST(DeBreathNode, ABreathBetweenPhrasesGoesDownToTheFloorAndTheNextPhraseLiftsIt) {
    // Without lookahead the floor is 0.24 dB per percent of Reduction: 60 gives -14.4 dB and 100
    // gives -24 dB. With 80 ms of lookahead, full Reduction reaches down to -36 dB.
    const struct {
        float reduction, lookaheadMs, floorDb;
    } cases[] = {{60, 0, -14.4f}, {100, 0, -24.0f}, {100, 80, -36.0f}};
    const Phrases p = phraseBreathPhrase();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reduction << "% " << c.lookaheadMs << " ms");
        std::unique_ptr<DspNode> node = makeDeBreath(c.reduction, c.lookaheadMs);
        std::vector<float> out = p.x;
        float lowestDb = 0.0f;
        bool breathSeen = false;
        for (int at = 0; at < int(out.size()); at += kBlock) {
            node->process(out.data() + at, kBlock, 1, kRate);
            const NodeTelemetry t = telemetryOf(*node);
            if (at < p.breathFrom) {
                ASSERT_EQ(t.deBreathState, 0) << "during the first phrase, at " << at;
            }
            if (t.deBreathState == 1) breathSeen = true;
            // The minimum starts at 0 dB, so a breath that was never turned down leaves it there
            // and fails the floor check below.
            lowestDb = std::min(lowestDb, t.deBreathGainDb);
        }
        EXPECT_TRUE(breathSeen);
        EXPECT_NEAR(lowestDb, c.floorDb, 0.5f);
        const NodeTelemetry end = telemetryOf(*node);
        EXPECT_EQ(end.deBreathState, 0) << "the second phrase ended the breath";
        EXPECT_GT(end.deBreathGainDb, -0.1f);
        // The late breath leaves at the floor, read before the next phrase's
        // onset reaches the detector.
        const int latency = node->latencySamples(kRate);
        // Input sample i leaves at i + latency, so both sums cover the same 480 samples and their
        // ratio is the gain alone. With 80 ms the latency is 3840, so probe is 96000 - 3840 - 2400
        // = 89760 and the output is read up to 93600, still 2400 samples before the next phrase
        // enters. The 15360-sample glide ended long before, within the first phrase.
        const int probe = p.breathTo - latency - 2400;
        double inSum = 0.0, outSum = 0.0;
        for (int i = probe - 480; i < probe; ++i) {
            inSum += double(p.x[size_t(i)]) * p.x[size_t(i)];
            outSum += double(out[size_t(i + latency)]) * out[size_t(i + latency)];
        }
        EXPECT_NEAR(10.0 * std::log10(outSum / inSum), c.floorDb, 1.0);
    }
}

TEST(DeBreathNode, BadSamplesAreCountedAndLeaveTheDetectorWorking) {
    const Phrases p = phraseBreathPhrase();
    std::vector<float> out = p.x;
    // All three bad samples fall in the first phrase, well ahead of the breath at 48000, so
    // finding the breath later shows that the detector got over them.
    out[1000] = std::numeric_limits<float>::quiet_NaN();
    out[2000] = std::numeric_limits<float>::infinity();
    out[3000] = 100.0f;
    std::unique_ptr<DspNode> node = makeDeBreath(100.0f, 20.0f);
    float lowestDb = 0.0f;
    for (int at = 0; at < int(out.size()); at += kBlock) {
        node->process(out.data() + at, kBlock, 1, kRate);
        lowestDb = std::min(lowestDb, telemetryOf(*node).deBreathGainDb);
    }
    EXPECT_GE(node->rejectedSamples, 1u);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT(lowestDb, -20.0f) << "the breath is still found after the bad samples";
    const NodeTelemetry t = telemetryOf(*node);
    // A NaN that got into a running level would stay in it, so finite readings at the end show
    // that none was kept.
    EXPECT_TRUE(std::isfinite(t.deBreathInputDb) && std::isfinite(t.deBreathRefDb) && std::isfinite(t.deBreathZcrHz));
}

TEST(DeBreathNode, RunsWithoutAllocatingThroughChangesBypassAndLock) {
    std::unique_ptr<DspNode> node = makeDeBreath(100.0f, 40.0f);
    const Phrases p = phraseBreathPhrase();
    std::vector<float> x(p.x.size() * 2);
    // The mono signal is copied to both channels of an interleaved stereo buffer. The node, the
    // signal and this buffer are built before the audit scope opens, so their allocations are not
    // counted.
    for (size_t i = 0; i < p.x.size(); ++i) x[2 * i] = x[2 * i + 1] = p.x[i];
    const int blocks = int(p.x.size()) / kBlock;
    AllocAuditTarget target;
    {
        AllocAuditScope scope(&target);
        for (int b = 0; b < blocks; ++b) {
            // The changes are spaced so that each state is left before the next begins: a longer
            // lookahead, Reduction off and on again, bypass from block 90 to 100, then the lock
            // from 110 to 150.
            if (b == 20) node->setParameter(DeBreathNode::kLookahead, 120.0f);
            if (b == 60) node->setParameter(DeBreathNode::kReduction, 0.0f);
            if (b == 70) node->setParameter(DeBreathNode::kReduction, 80.0f);
            if (b == 90) node->bypassed = 1;
            if (b == 100) node->bypassed = 0;
            if (b == 110) requestNodeLock(*node, true);
            if (b == 150) requestNodeLock(*node, false);
            // Going through runDspNode instead of process puts the runner under the audit too.
            // Every ninth block is mono, so the channel count changes while the delay holds stereo
            // audio.
            runDspNode(*node, x.data() + size_t(b) * kBlock * 2, kBlock, b % 9 == 8 ? 1 : 2, kRate);
            NodeTelemetry t;
            readNodeTelemetry(*node, t);
        }
    }
    EXPECT_EQ(target.events.load(), 0u);
}

TEST(DeBreathNode, AHeldVowelReadsInTheLevelsText) {
    std::unique_ptr<DspNode> node = makeDeBreath(60.0f, 120.0f);
    std::vector<float> x = steadyVowel(kRate, 0.3f);
    runBlocks(*node, x, 1);
    NodeTelemetry t = telemetryOf(*node);
    t.deBreathInputDb = t.deBreathRefDb = -13.5f;  // levels shown by their own tests; pinned for the text
    t.deBreathZcrHz = 330.0f;
    t.deBreathNac = 1.0f;
    std::string text;
    appendNodeTelemetryJson(text, 2, t);
    // The whole text is compared, so field order and decimals count as well: -13.5 must print as
    // -13.50 and 330 as 330.0. Gain, state, qualify and latency are not pinned and come from the
    // node itself.
    EXPECT_EQ(text,
              "{\"channel\":2,\"nodeId\":3,\"type\":34,\"deBreathGainDb\":0.00,\"deBreathInputDb\":-13.50,"
              "\"deBreathRefDb\":-13.50,\"deBreathNac\":1.0000,\"deBreathNacThreshold\":0.4500,\"deBreathZcrHz\":330.0,"
              "\"deBreathZcrCeilHz\":7500.0,\"deBreathState\":0,\"deBreathQualify\":0.0000,\"deBreathLatencyMs\":120.00}");
}

}  // namespace de_breath_node_test
