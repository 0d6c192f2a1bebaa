// The lookahead limiter: its latency, transparency below the ceiling, the
// ceiling guarantee (also while the ceiling or the lookahead changes), bad
// samples, channel handling and running through the node runner.
#include "engine/dsp/dynamics/limiter_node.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/dsp/dynamics/level_math.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace limiter_node_test {

using namespace dynamics_test;

namespace {

// This applies to the tests that leave the ceiling at its default; the others work out their own
// bound.
constexpr float kDefaultBound = 0.891251f;  // -1 dB less the rounding margin

// Ownership moves through release() into the new pointer, so the node is deleted once. The
// static_cast relies on the factory returning a LimiterNode for this type.
std::unique_ptr<LimiterNode> makeLimiter() {
    std::unique_ptr<DspNode> node = makeDspNode(LimiterNode::kType, 1);
    return std::unique_ptr<LimiterNode>(static_cast<LimiterNode*>(node.release()));
}

// Loud noise with peaks up to 4 and the odd full-scale click.
std::vector<float> loudNoise(int frames, int channels) {
    std::vector<float> x(size_t(frames) * size_t(channels));
    // The fixed nonzero seed gives each run the same noise; from 0, xorshift would yield nothing
    // but zeros.
    uint32_t seed = 99;
    for (size_t i = 0; i < x.size(); ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        // The generator is scaled to the range from -1 to 1, then by 4 for the first 300 of each
        // 1000 samples and by 0.2 for the rest. The count is in interleaved samples, so in stereo
        // a loud stretch lasts 150 frames.
        x[i] = (float(seed) / 4294967296.0f * 2.0f - 1.0f) * (i % 1000 < 300 ? 4.0f : 0.2f);
        if (i % 777 == 0) x[i] = 1.0f;
    }
    return x;
}

// `from` is an index into interleaved samples, not a frame. A NaN does not raise the result, since
// std::max(p, NaN) returns p, so finiteness has to be tested separately.
float peakOf(const std::vector<float>& x, size_t from = 0) {
    float p = 0.0f;
    for (size_t i = from; i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

// Every frame of `out` is `in` from `delay` frames earlier (zeros before), bit for bit.
void expectDelayedCopy(const std::vector<float>& in, const std::vector<float>& out, int channels, int delay,
                       int from = 0) {
    // `from` and `delay` count frames, so both are multiplied by the channel count here.
    for (size_t i = size_t(from) * size_t(channels); i < out.size(); ++i) {
        // The arithmetic is signed because the first outputs come from before the input: sample 3
        // in stereo with a delay of 24 gives 3 - 48 = -45, and zero is expected.
        const long source = long(i) - long(delay) * channels;
        const float want = source >= 0 ? in[size_t(source)] : 0.0f;
        // Comparing bytes is stricter than ==, which would accept -0 in place of 0.
        ASSERT_EQ(std::memcmp(&out[i], &want, 4), 0) << "sample " << i << ": " << out[i] << " vs " << want;
    }
}

}  // namespace

// At 48 kHz, 0.05 ms is 2.4 frames and becomes 2. Values outside 0.05 to 5 ms are clamped, so 100
// ms gives 240 frames and 0 ms gives 2. No block is processed, so the latency has to follow from
// the parameter alone.
TEST(LimiterNode, LatencyIsTheLookaheadAtThePreparedRateOnly) {
    const struct {
        float attackMs;
        int latency;
    } cases[] = {{0.5f, 24}, {5.0f, 240}, {0.05f, 2}, {1.0f, 48}, {100.0f, 240}, {0.0f, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attackMs);
        auto node = makeLimiter();
        EXPECT_EQ(node->maxLatencySamples(), 240);
        // The store holds the largest lookahead, 240 frames, twice over, and is sized for it from
        // the start whatever attack is chosen later.
        EXPECT_EQ(node->dryRing.size(), 480u);
        node->setParameter(LimiterNode::kAttack, c.attackMs);
        EXPECT_EQ(node->latencySamples(kRate), c.latency);
        EXPECT_EQ(node->reportedLatencySamples(kRate), c.latency);
        // At another rate the node does not delay, so it must not report a delay either.
        EXPECT_EQ(node->latencySamples(44100), 0);
    }
}

TEST(LimiterNode, SignalsBelowTheCeilingLeaveBitExactAndLateByTheLookahead) {
    // A block of 7 divides neither the 24-frame delay nor the 9600 frames of input, so the delay
    // has to carry over correctly between blocks, including a short last one.
    const struct {
        float attackMs;
        int channels, block, delay;
    } cases[] = {{0.5f, 2, 480, 24}, {0.5f, 1, 480, 24}, {0.5f, 2, 7, 24}, {5.0f, 2, 480, 240}, {0.05f, 2, 64, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attackMs << " ms, " << c.channels << " channels, block " << c.block);
        auto node = makeLimiter();
        node->setParameter(LimiterNode::kAttack, c.attackMs);
        const std::vector<float> in = tone(9600, c.channels, 997.0, dbToAmplitude(-6.0));
        std::vector<float> out = in;
        runBlocks(*node, out, c.channels, c.block);
        expectDelayedCopy(in, out, c.channels, c.delay);
        NodeTelemetry t;
        node->snapshotTelemetry(t);
        // Exactly 0 dB means that the gain stayed at unity, not merely close to it.
        EXPECT_EQ(t.limiterGainReductionDb, 0.0f);
    }
}

// The click enters at frame 4000 and leaves at 4024 with the default lookahead, and the checks
// around `out` are placed relative to that later frame.
TEST(LimiterNode, AFullScaleClickNeverExceedsTheCeilingAndTheGainRampsSmoothly) {
    auto node = makeLimiter();
    const float bed = 0.1f;
    std::vector<float> x(24000, bed);
    const int click = 4000;
    x[click] = 1.0f;
    runBlocks(*node, x, 1);
    const int out = click + 24;
    EXPECT_LE(peakOf(x), kDefaultBound);
    // Together with the upper bound this holds the click between 0.8912 and 0.891251, so it lands
    // on the ceiling.
    EXPECT_GT(x[size_t(out)], 0.8912f) << "the click is limited, not removed";
    // The bed is turned down over the 24 frames before the click, without steps back up.
    EXPECT_EQ(x[size_t(out - 25)], bed);
    // The first comparison is with the untouched frame just before the ramp, so a step up at its
    // start would also fail.
    for (int i = out - 24; i < out; ++i) ASSERT_LE(x[size_t(i)], x[size_t(i - 1)]) << i;
    // The click needs a gain of about 0.891, so the gain has to be below 0.9 one frame before the
    // click arrives.
    EXPECT_LT(x[size_t(out - 1)], 0.9f * bed);
    // ...and given back with the 50 ms release: 1 - 1/e of the way in 50 ms.
    const float dip = 1.0f - x[size_t(out + 1)] / bed;
    EXPECT_NEAR(1.0f - x[size_t(out + 2400)] / bed, dip * std::exp(-1.0f), 0.1f * dip);
    // After 14400 frames, six time constants, about 0.0003 of the reduction remains, which is
    // inside the margin of 0.0005.
    EXPECT_GT(x[size_t(out + 14400)], 0.9995f * bed);
}

// The cases combine both ends of the lookahead range with several ceilings, because the shortest
// leaves only two frames to bring down peaks of 4.
TEST(LimiterNode, LoudMaterialNeverExceedsTheCeiling) {
    const struct {
        float ceilingDb, attackMs;
        int channels;
    } cases[] = {{-1, 0.5f, 2}, {0, 0.05f, 2}, {-12, 5.0f, 1}, {-6, 2.0f, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ceilingDb << " dB, " << c.attackMs << " ms");
        auto node = makeLimiter();
        node->setParameter(LimiterNode::kCeiling, c.ceilingDb);
        node->setParameter(LimiterNode::kAttack, c.attackMs);
        std::vector<float> x = loudNoise(kRate, c.channels);
        runBlocks(*node, x, c.channels);
        // There is no tolerance here: one sample above the ceiling fails.
        EXPECT_LE(peakOf(x), std::pow(10.0f, c.ceilingDb / 20.0f));
        NodeTelemetry t;
        node->snapshotTelemetry(t);
        // The last loud stretch ends 700 samples before the end, at most about 15 ms, so the 50 ms
        // release has not yet brought the gain back to unity.
        EXPECT_LT(t.limiterGainReductionDb, 0.0f);
    }
}

// At a 0 dB ceiling the 0.9 tone passes unlimited, so 240 frames at that level still wait in the
// delay when the ceiling drops to about 0.251. Those frames leave first in the second run, and the
// peak is taken from its first sample.
TEST(LimiterNode, LoweringTheCeilingAlsoLimitsAudioAlreadyInTheDelay) {
    auto node = makeLimiter();
    node->setParameter(LimiterNode::kCeiling, 0.0f);
    node->setParameter(LimiterNode::kAttack, 5.0f);
    std::vector<float> x = tone(4800, 2, 440.0, 0.9f);
    runBlocks(*node, x, 2);
    node->setParameter(LimiterNode::kCeiling, -12.0f);
    x = tone(4800, 2, 440.0, 0.9f);
    runBlocks(*node, x, 2);
    // The factor lies about 2.4e-7 below 1, so the output has to stay slightly under the nominal
    // ceiling.
    EXPECT_LE(peakOf(x), dbToAmplitude(-12.0) * 0.99999976f);
}

TEST(LimiterNode, ALookaheadChangeCrossfadesToTheNewDelayWithinTheCeiling) {
    auto node = makeLimiter();
    const std::vector<float> in = tone(4800, 2, 997.0, 0.5f);
    std::vector<float> out = in;
    runBlocks(*node, out, 2);
    node->setParameter(LimiterNode::kAttack, 1.0f);
    EXPECT_EQ(node->latencySamples(kRate), 48) << "the reported latency follows at once";
    std::vector<float> next = tone(9600, 2, 997.0, 0.5f);
    // The second tone starts again at phase zero, so its input is kept for the comparison instead
    // of being treated as a continuation of the first.
    const std::vector<float> nextIn = next;
    runBlocks(*node, next, 2);
    // After the 240-frame crossfade the output is the input 48 frames late.
    std::vector<float> joined = in;
    // The delay reaches across the two runs, so both are joined before comparing. The check starts
    // at frame 5040, whose source is input frame 4992; the crossfade before it blends two delays
    // and matches neither.
    joined.insert(joined.end(), nextIn.begin(), nextIn.end());
    std::vector<float> joinedOut = out;
    joinedOut.insert(joinedOut.end(), next.begin(), next.end());
    expectDelayedCopy(joined, joinedOut, 2, 48, 4800 + 240);

    std::vector<float> loud = loudNoise(4800, 2);
    // The second change, from 48 to 240 frames, happens under loud noise, so the ceiling has to
    // hold while the two delays are being blended.
    node->setParameter(LimiterNode::kAttack, 5.0f);
    runBlocks(*node, loud, 2);
    EXPECT_LE(peakOf(loud), kDefaultBound);
}

TEST(LimiterNode, ALookaheadSetBeforeTheFirstBlockTakesEffectWithoutACrossfade) {
    auto node = makeLimiter();
    node->setParameter(LimiterNode::kAttack, 2.0f);
    const std::vector<float> in = tone(4800, 2, 300.0, 0.5f);
    std::vector<float> out = in;
    runBlocks(*node, out, 2);
    // The comparison begins at frame 0, so the output has to open with exactly 96 zero frames and
    // no blend with the default delay of 24.
    expectDelayedCopy(in, out, 2, 96);
}

TEST(LimiterNode, NonFiniteInputBecomesSilenceAndIsCounted) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        auto node = makeLimiter();
        std::vector<float> x = tone(kBlock, channels, 0.0, 0.25f);
        // Only the first channel of frames 100 and 200 is bad. Each leaves 24 frames later as 0,
        // and the count of 2 shows that samples are counted, not channels or blocks.
        x[size_t(100 * channels)] = std::nanf("");
        x[size_t(200 * channels)] = INFINITY;
        node->process(x.data(), kBlock, channels, kRate);
        EXPECT_EQ(x[size_t(124 * channels)], 0.0f);
        EXPECT_EQ(x[size_t(224 * channels)], 0.0f);
        // The frame just before the replaced sample keeps its exact value, so the bad input does
        // not disturb its neighbour.
        EXPECT_EQ(x[size_t(123 * channels)], 0.25f);
        EXPECT_EQ(node->rejectedSamples, 2u);
        for (float v : x) ASSERT_TRUE(std::isfinite(v));
    }
}

// The meters are followers taken frame by frame of what came in (bad samples
// as silence) and what went out, bit for bit, whether a block passes quietly,
// meets a bad sample or starts limiting part of the way through. The two sides
// differ, so swapped or mirrored channels show.
TEST(LimiterNode, MetersFollowEachFrameInAndOut) {
    // Blocks of 7 and 64 frames put the bad sample and the burst at other places within a block
    // than 480 does. Four channels check that the right meter reads channel 1 and not the last
    // one.
    const struct {
        int channels, block;
        bool badSample, loudBurst;
    } cases[] = {{2, 480, false, false}, {2, 7, true, false}, {2, 480, true, true}, {1, 64, true, true},
                 {4, 480, true, true}};
    const int frames = 2400;
    const float fall = dynamics::peakReleaseFactor(kRate);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, block " << c.block << ", bad sample "
                                        << c.badSample << ", loud burst " << c.loudBurst);
        const size_t width = size_t(c.channels);
        std::vector<float> in(size_t(frames) * width);
        for (int i = 0; i < frames; ++i)
            for (size_t ch = 0; ch < width; ++ch)
                in[size_t(i) * width + ch] = ch == 1 ? float(0.3 * std::sin(2.0 * M_PI * 431.0 * i / kRate))
                                                     : float(0.5 * std::sin(2.0 * M_PI * 997.0 * i / kRate));
        // In mono both meters follow channel 0, and this index makes the reference mirror it too.
        const size_t right = c.channels >= 2 ? 1 : 0;
        if (c.badSample) in[300 * width + right] = std::nanf("");
        // The burst covers frames 700 to 719 at 1.5, above the ceiling. With blocks of 480 it
        // begins 220 frames into the second block, so limiting starts partway through.
        if (c.loudBurst)
            for (int i = 700; i < 720; ++i) in[size_t(i) * width] = i % 2 ? 1.5f : -1.5f;
        std::vector<float> out = in;
        auto node = makeLimiter();
        // The reference envelopes live outside the block loop, since the node's meters carry on
        // from block to block.
        float inLevel[2] = {}, outLevel[2] = {};
        for (int at = 0; at < frames; at += c.block) {
            // The last block may be shorter: 2400 frames in blocks of 7 leave 6.
            const int n = std::min(c.block, frames - at);
            node->process(out.data() + size_t(at) * width, n, c.channels, kRate);
            for (size_t i = size_t(at); i < size_t(at + n); ++i)
                for (size_t m = 0; m < 2; ++m) {
                    const size_t s = i * width + (m == 1 ? right : 0);
                    // The input meter counts a bad sample as silence. The output needs no such
                    // test in the reference, because the node has already written 0 there.
                    const float x = std::isfinite(in[s]) ? std::fabs(in[s]) : 0.0f;
                    dynamics::followFinitePeak(inLevel[m], x, fall);
                    dynamics::followFinitePeak(outLevel[m], std::fabs(out[s]), fall);
                }
            NodeTelemetry t;
            node->snapshotTelemetry(t);
            // Both sides use the same follower and dB conversion, so the values are compared
            // exactly after each block.
            ASSERT_EQ(t.limiterInputLevelDbL, dynamics::telemetryDb(inLevel[0])) << "after frame " << at + n;
            ASSERT_EQ(t.limiterInputLevelDbR, dynamics::telemetryDb(inLevel[1])) << "after frame " << at + n;
            ASSERT_EQ(t.limiterOutputLevelDbL, dynamics::telemetryDb(outLevel[0])) << "after frame " << at + n;
            ASSERT_EQ(t.limiterOutputLevelDbR, dynamics::telemetryDb(outLevel[1])) << "after frame " << at + n;
        }
        EXPECT_EQ(node->rejectedSamples, c.badSample ? 1u : 0u);
    }
}

// This agrees with the latency of 0 reported at this rate: the loud noise is neither delayed nor
// limited.
TEST(LimiterNode, AnotherRateLeavesTheAudioAlone) {
    auto node = makeLimiter();
    std::vector<float> x = loudNoise(kBlock, 2);
    const std::vector<float> in = x;
    node->process(x.data(), kBlock, 2, 44100);
    EXPECT_EQ(x, in);
}

TEST(LimiterNode, OnlyChannelsZeroAndOneAreDelayedAndMonoMirrorsTelemetry) {
    auto node = makeLimiter();
    const std::vector<float> in = tone(960, 4, 500.0, 0.3f);
    std::vector<float> out = in;
    runBlocks(*node, out, 4);
    for (size_t f = 0; f < 960; ++f) {
        // Channels 2 and 3 come out undelayed, so within a frame they run ahead of the first two
        // by the lookahead.
        ASSERT_EQ(out[f * 4 + 2], in[f * 4 + 2]);
        ASSERT_EQ(out[f * 4 + 3], in[f * 4 + 3]);
        ASSERT_EQ(out[f * 4], f >= 24 ? in[(f - 24) * 4] : 0.0f);
    }

    auto mono = makeLimiter();
    std::vector<float> m = tone(960, 1, 0.0, 0.3f);
    runBlocks(*mono, m, 1);
    NodeTelemetry t;
    mono->snapshotTelemetry(t);
    EXPECT_EQ(t.limiterInputLevelDbR, t.limiterInputLevelDbL);
    EXPECT_EQ(t.limiterOutputLevelDbR, t.limiterOutputLevelDbL);
    EXPECT_NEAR(t.limiterInputLevelDbL, 20 * std::log10(0.3), 0.1);
}

// Peaks of up to 4 come through unlimited, but still 24 frames late, so toggling bypass does not
// shift the signal in time.
TEST(LimiterNode, BypassedThroughTheRunnerItStillDelaysByItsLatency) {
    auto node = makeLimiter();
    node->bypassed = 1;
    const std::vector<float> in = loudNoise(2400, 2);
    std::vector<float> out = in;
    for (int at = 0; at < 2400; at += kBlock) runDspNode(*node, out.data() + at * 2, kBlock, 2, kRate);
    expectDelayedCopy(in, out, 2, 24);
}

// Locking differs from bypass in that the delay goes as well: the expected delay is 0 from the
// very first frame.
TEST(LimiterNode, LockedThroughTheRunnerItPassesItsInputUndelayed) {
    auto node = makeLimiter();
    requestNodeLock(*node, true);  // a node that has never run switches at once
    const std::vector<float> in = loudNoise(2400, 2);
    std::vector<float> out = in;
    for (int at = 0; at < 2400; at += kBlock) runDspNode(*node, out.data() + at * 2, kBlock, 2, kRate);
    expectDelayedCopy(in, out, 2, 0);
}

}  // namespace limiter_node_test
