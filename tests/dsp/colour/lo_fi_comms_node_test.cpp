// The lo-fi link: where its band lands, its seeded noise, the hard-off and
// gliding mix, its output guard and the channels it processes.
#include "engine/dsp/colour/lo_fi_comms_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/dynamics/block_runner.h"

namespace lo_fi_comms_node_test {

using namespace dynamics_test;

// Probes LoFiCommsNode through the cutoff it reports and through the buffers it rewrites. Silence
// exposes its noise, tones expose its band and mix, and a loud constant triggers its output guard.
// Where the inner state matters, a second node is given the same blocks as a reference, because
// the filters and the noise continue from one call to the next. Nodes built with the same id and
// fed the same samples must agree exactly.
TEST(LoFiCommsNode, LowPassSitsAtTheHighEdgeUnlessTheLowEdgeOrTheRateWins) {
    const struct {
        float lo, hi;
        int rate;
        float lowPassHz;
    } cases[] = {
        {300, 3400, 48000, 3400},  // the defaults
        {2000, 800, 48000, 2050},  // Lo + 50 wins over a Hi set below it
        {300, 8000, 16000, 7200},  // at most 0.45 of the rate
        {50, 800, 48000, 800},
    };
    for (const auto& c : cases) {
        LoFiCommsNode node(1);
        node.setParameter(LoFiCommsNode::kLo, c.lo);
        node.setParameter(LoFiCommsNode::kHi, c.hi);
        std::vector<float> x = tone(64, 2, 440.0, 0.1f);
        // The rate reaches the node only through process, so a block has to run before the cutoff
        // can be read.
        node.process(x.data(), 64, 2, c.rate);
        EXPECT_EQ(node.lowPassHz(), c.lowPassHz) << c.lo << "/" << c.hi << " at " << c.rate;
    }
}

namespace {
// The input is silence, so what comes out is the noise alone, and the fresh node makes it depend
// on nothing but the id.
std::vector<float> noiseOf(uint32_t nodeId) {
    LoFiCommsNode node(nodeId);
    node.setParameter(LoFiCommsNode::kNoise, 100);
    std::vector<float> x(size_t(kBlock) * 2, 0.0f);
    node.process(x.data(), kBlock, 2, kRate);
    return x;
}
}  // namespace

TEST(LoFiCommsNode, NoiseFollowsTheNodeIdAndDiffersBetweenChannels) {
    const std::vector<float> a = noiseOf(7), again = noiseOf(7), other = noiseOf(8);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    int sameChannels = 0;
    float peak = 0.0f;
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        sameChannels += a[f * 2] == a[f * 2 + 1];
        peak = std::max(peak, std::fabs(a[f * 2]));
    }
    // A few equal frames are allowed, since two separate noise streams can meet by chance.
    EXPECT_LT(sameChannels, 5);
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(peak, 0.15f);
}

TEST(LoFiCommsNode, MixZeroIsDryAtOnceAndComingBackGlidesOverFifteenMilliseconds) {
    // The second node keeps its starting mix throughout and shows what the fully wet output would
    // be at each frame.
    LoFiCommsNode switched(1), wet(1);
    std::vector<float> x = tone(kRate / 2, 1, 700.0, 0.5f);
    std::vector<float> a = x, b = x;
    switched.process(a.data(), kBlock, 1, kRate);
    wet.process(b.data(), kBlock, 1, kRate);
    switched.setParameter(LoFiCommsNode::kMix, 0);
    switched.process(a.data() + kBlock, kBlock, 1, kRate);
    // The reference must run this block as well; otherwise its filters and noise would fall out of
    // step with the switched node.
    wet.process(b.data() + kBlock, kBlock, 1, kRate);
    for (int i = kBlock; i < 2 * kBlock; ++i) ASSERT_EQ(a[size_t(i)], x[size_t(i)]) << i;

    switched.setParameter(LoFiCommsNode::kMix, 100);
    const int start = 2 * kBlock, frames = int(x.size()) - start;
    switched.process(a.data() + start, frames, 1, kRate);
    wet.process(b.data() + start, frames, 1, kRate);
    // After 15 ms (720 frames) the mix has covered 1 - 1/e of the way.
    double sum = 0.0;
    int count = 0;
    // 15 ms at 48000 is 720 frames, and these ten frames lie around that point.
    for (int i = start + 715; i < start + 725; ++i) {
        const float full = b[size_t(i)] - x[size_t(i)];
        // The mix is recovered as (output - dry) / (wet - dry). Where wet and dry nearly meet, the
        // divisor is so small that errors would swamp the result.
        if (std::fabs(full) < 0.05f) continue;
        sum += (a[size_t(i)] - x[size_t(i)]) / full;
        ++count;
    }
    ASSERT_GT(count, 0);
    EXPECT_NEAR(sum / count, 1.0 - std::exp(-1.0), 0.01);
    EXPECT_NEAR(a.back(), b.back(), 1e-4f);
}

TEST(LoFiCommsNode, OutputsBeyondEightAreReplacedByTheDryAndCounted) {
    LoFiCommsNode node(1);
    node.setParameter(LoFiCommsNode::kMix, 50);
    // Once the mix has glided to half, a loud steady input would come out near 10.
    std::vector<float> x(size_t(kBlock) * 2 * 10, 20.0f);
    runBlocks(node, x, 2);
    // The band removes a constant, so the output is about 20 * (1 - mix). It passes 8 once the mix
    // falls below 0.6, so just the last block, where the mix rests at half, is certain to be all
    // dry.
    for (size_t i = x.size() - size_t(kBlock) * 2; i < x.size(); ++i) ASSERT_EQ(x[i], 20.0f);
    EXPECT_GE(node.rejectedSamples, uint64_t(kBlock) * 2);
}

TEST(LoFiCommsNode, OneChannelIsProcessedAndChannelsFromTwoUpPassUntouched) {
    LoFiCommsNode node(1);
    std::vector<float> x = tone(kBlock, 6, 700.0, 0.5f);
    const std::vector<float> in = x;
    node.process(x.data(), kBlock, 6, kRate);
    int changed = 0;
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        changed += x[f * 6] != in[f * 6];
        for (size_t c = 2; c < 6; ++c) ASSERT_EQ(x[f * 6 + c], in[f * 6 + c]);
    }
    // More than half the frames must change rather than each one, because a processed sample may
    // happen to equal its input.
    EXPECT_GT(changed, kBlock / 2);

    LoFiCommsNode mono(1);
    std::vector<float> m = tone(kBlock, 1, 700.0, 0.5f);
    const std::vector<float> mIn = m;
    mono.process(m.data(), kBlock, 1, kRate);
    EXPECT_NE(m, mIn);
    // Both nodes have the same id and the same tone in channel 0, so its result must not depend on
    // how many channels surround it.
    for (size_t f = 0; f < size_t(kBlock); ++f) ASSERT_EQ(m[f], x[f * 6]) << "channel 0 alone is the same";
}

}  // namespace lo_fi_comms_node_test
