// The bit-crusher: its quantisation, the sample hold that runs on across
// blocks, the dry mix and the channels it leaves alone.
#include "engine/dsp/colour/bitcrush_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/dynamics/block_runner.h"

namespace bitcrush_node_test {

using namespace dynamics_test;

TEST(BitcrushNode, OneBitRoundsHalvesAwayFromZeroAndSixteenBitsKeepFineSteps) {
    const struct {
        float bits, in, out;
    } cases[] = {
        {1, -0.7f, -1.0f}, {1, -0.5f, -1.0f}, {1, -0.49f, 0.0f}, {1, 0.0f, 0.0f},
        {1, 0.3f, 0.0f},   {1, 0.5f, 1.0f},   {1, 0.9f, 1.0f},   {2, 0.3f, 0.5f},
        {16, 0.1f, std::round(0.1f * 32768.0f) / 32768.0f},      {16.4f, 1e-5f, 0.0f},
        {0.6f, 0.6f, 1.0f},  // below the range: one bit
        {1, 0.49999997f, 0.0f},  // just below a half, where adding 0.5 would round up
        {16, 1e6f, 1e6f},       // far beyond full scale the value is already whole
    };
    for (const auto& c : cases) {
        BitcrushNode node(1);
        node.setParameter(BitcrushNode::kBits, c.bits);
        float frame[2] = {c.in, -c.in};
        node.process(frame, 1, 2, kRate);
        EXPECT_EQ(frame[0], c.out) << c.bits << " bits, " << c.in;
        EXPECT_EQ(frame[1], -c.out) << c.bits << " bits, " << -c.in;
    }
}

TEST(BitcrushNode, RateHoldsStepsThatStayAlignedAcrossBlocks) {
    const struct {
        float rate;
        int sampleRate;
        int hold;
    } cases[] = {{480, 48000, 100}, {48000, 48000, 1}, {48000, 44100, 1}, {9600, 48000, 5}, {1000, 44100, 44}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " at " << c.sampleRate);
        BitcrushNode node(1);
        node.setParameter(BitcrushNode::kBits, 16);
        node.setParameter(BitcrushNode::kRate, c.rate);
        std::vector<float> x(1000);
        for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) / 2048.0f;  // exact at 16 bits
        const std::vector<float> in = x;
        // Blocks of 37 frames: no multiple of any hold.
        runBlocks(node, x, 1, 37, c.sampleRate);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], in[i / size_t(c.hold) * size_t(c.hold)]) << i;
    }
}

TEST(BitcrushNode, MixZeroLeavesTheSignalExactlyAndHalfMixesTheDryUnheld) {
    BitcrushNode dry(1);
    dry.setParameter(BitcrushNode::kBits, 1);
    dry.setParameter(BitcrushNode::kRate, 480);
    dry.setParameter(BitcrushNode::kMix, 0);
    std::vector<float> x = tone(kBlock * 3, 2, 333.0, 0.8f);
    const std::vector<float> in = x;
    runBlocks(dry, x, 2);
    EXPECT_EQ(x, in);

    BitcrushNode half(1);
    half.setParameter(BitcrushNode::kBits, 1);
    half.setParameter(BitcrushNode::kRate, 480);
    half.setParameter(BitcrushNode::kMix, 50);
    std::vector<float> y = {0.9f, 0.1f, 0.2f};
    half.process(y.data(), 3, 1, kRate);
    EXPECT_FLOAT_EQ(y[1], 0.5f + 0.05f);  // the held +1 and half the current input
    EXPECT_FLOAT_EQ(y[2], 0.5f + 0.1f);
}

TEST(BitcrushNode, OnlyTheFirstTwoChannelsAreCrushed) {
    BitcrushNode node(1);
    node.setParameter(BitcrushNode::kBits, 1);
    std::vector<float> x = tone(kBlock, 6, 200.0, 0.3f);
    const std::vector<float> in = x;
    node.process(x.data(), kBlock, 6, kRate);
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        ASSERT_EQ(x[f * 6], 0.0f);
        ASSERT_EQ(x[f * 6 + 1], 0.0f);
        for (size_t c = 2; c < 6; ++c) ASSERT_EQ(x[f * 6 + c], in[f * 6 + c]);
    }
    std::vector<float> before = x;
    node.process(x.data(), kBlock, 6, 0);
    node.process(nullptr, kBlock, 6, kRate);
    EXPECT_EQ(x, before);
}

TEST(BitcrushNode, ARateRaisedInTheMiddleOfAHoldCapturesAgainAtOnce) {
    BitcrushNode node(1);
    node.setParameter(BitcrushNode::kBits, 16);
    node.setParameter(BitcrushNode::kRate, 480);
    std::vector<float> x(100);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) / 2048.0f;
    const std::vector<float> in = x;
    node.process(x.data(), 50, 1, kRate);  // half way through a 100-frame hold
    node.setParameter(BitcrushNode::kRate, 48000);
    node.process(x.data() + 50, 50, 1, kRate);
    // A counter past the new, shorter hold would never meet it and hold for good.
    for (size_t i = 51; i < x.size(); ++i) ASSERT_EQ(x[i], in[i]) << i;
}

// The hold runs across block edges: blocks of seven frames and of 480 give
// the same samples, bit for bit, in stereo, in mono and with a third channel.
TEST(BitcrushNode, HeldSamplesCarryAcrossBlocksWhateverTheirLength) {
    for (int channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        BitcrushNode whole(1), sevens(1);
        for (BitcrushNode* n : {&whole, &sevens}) {
            n->setParameter(BitcrushNode::kBits, 6.0f);
            n->setParameter(BitcrushNode::kRate, 7000.0f);
            n->setParameter(BitcrushNode::kMix, 70.0f);
        }
        std::vector<float> a = tone(kRate / 4, channels, 330.0, 0.8f), b = a;
        runBlocks(whole, a, channels, 480);
        runBlocks(sevens, b, channels, 7);
        ASSERT_EQ(a, b);
    }
}

}  // namespace bitcrush_node_test
