// A channel's block through its chain and strip meters: nodes run in rack
// order and in place, the fader meter sees volume x mute gain, the prefader
// meter the chain's output.
#include <gtest/gtest.h>

#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/channels/channel_processing.h"
#include "tests/core/test_node.h"

namespace channel_processing_test {

namespace {

// Scales first and then offsets, overwriting the block, so two of these nodes in a different order
// give a different result.
struct ScaleNode : TestNode {
    ScaleNode(uint32_t id, float f, float a) : TestNode(id), factor(f), add(a) {}
    void process(float* samples, int frames, int channels, int) override {
        for (int i = 0; i < frames * channels; ++i) samples[i] = samples[i] * factor + add;
    }
    float factor, add;
};

TEST(ChannelProcessing, ChainRunsInRackOrderAndMetersBeforeAndAfterTheFader) {
    ChannelState channel;
    channel.rack.reserve(32);
    channel.rack.push_back(DspNodePtr(new ScaleNode(1, 2.0f, 0.0f)));
    // From 0.25 this order gives 0.6; the reverse would give (0.25 + 0.1) x 2 = 0.7.
    channel.rack.push_back(DspNodePtr(new ScaleNode(2, 1.0f, 0.1f)));  // order matters: (x*2)+0.1
    channel.volume = 2.0f;
    channel.audibleGain = 0.5f;
    ChannelStrip strip;
    ChainScratch scratch;
    std::vector<float> block(2 * 480, 0.25f);
    AllocAuditTarget audit;
    {
        // The scope covers the processing call alone, so building the rack and the block stays out
        // of the count.
        AllocAuditScope scope(&audit);
        processChannelBlock(channel, strip, scratch, block.data(), 480, 2);
    }
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_FLOAT_EQ(block[0], 0.6f);
    EXPECT_FLOAT_EQ(strip.preFaderMeter.peak, 0.6f);
    EXPECT_FLOAT_EQ(strip.postFaderMeter.peak, 0.6f);  // x 2 x 0.5
    // Counts samples, not frames: 480 frames x 2 channels.
    EXPECT_EQ(strip.samples, 960u);
    EXPECT_EQ(strip.processedPasses, 1u);

    channel.volume = 4.0f;  // 0.6 x 4 x 0.5 = 1.2 after the fader
    // The block still holds the first pass's 0.6, so the chain now yields 0.6 x 2 + 0.1 = 1.3.
    processChannelBlock(channel, strip, scratch, block.data(), 480, 2);
    EXPECT_EQ(strip.faderOverSamples, 960u);
    EXPECT_EQ(strip.prefaderOverSamples, 960u) << "1.3 before the fader";
}

TEST(ChannelProcessing, ARackGrownPastTheScratchRunsEveryNodeInOrder) {
    ChannelState channel;
    ChainScratch scratch;
    // Derived from the scratch size, so the rack outgrows it more than twice over whatever that
    // size is.
    const size_t nodes = scratch.nodes.size() * 2 + 3;
    for (size_t i = 0; i < nodes; ++i) channel.rack.push_back(DspNodePtr(new ScaleNode(uint32_t(i + 1), 1.0f, 0.01f)));
    // Run any earlier, it would double only the offsets added so far and the sum would fall short.
    channel.rack.push_back(DspNodePtr(new ScaleNode(uint32_t(nodes + 1), 2.0f, 0.0f)));  // the last one doubles
    ChannelStrip strip;
    std::vector<float> block(2 * 16, 0.0f);
    processChannelBlock(channel, strip, scratch, block.data(), 16, 2);
    // The tolerance absorbs the rounding of many small float additions.
    EXPECT_NEAR(block[0], 2.0f * 0.01f * float(nodes), 1e-4f);
}

TEST(ChannelProcessing, EmptyChainPassesMonoThroughAndOnlyMeters) {
    ChannelState channel;
    ChannelStrip strip;
    ChainScratch scratch;
    std::vector<float> block(480, -0.5f);
    processChannelBlock(channel, strip, scratch, block.data(), 480, 1);
    EXPECT_EQ(block[0], -0.5f);
    // With no nodes the pass is not counted as processed, though its samples are still metered.
    EXPECT_EQ(strip.processedPasses, 0u);
    EXPECT_EQ(strip.samples, 480u);
    // The peak is a magnitude: -0.5 reads as 0.5.
    EXPECT_FLOAT_EQ(strip.preFaderMeter.peak, 0.5f);
}

}  // namespace

}  // namespace channel_processing_test
