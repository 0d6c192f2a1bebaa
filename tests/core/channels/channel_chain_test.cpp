// A channel's new frames through processChannel: the node that must follow
// the voice stage runs last with the signal before it kept for the hardware
// outputs, sidechain keys reach the nodes of other channels, a pending voice
// silences the raw input, and the nodes' counters roll up per channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/channels/channel_chain.h"
#include "engine/core/channels/process_channel.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/core/test_node.h"

namespace channel_chain_test {

namespace {

struct AffineNode : TestNode {
    AffineNode(uint32_t id, float f, float a, bool afterVoice = false, int key = -1)
        : TestNode(id), factor(f), add(a), afterPersona(afterVoice), sidechain(key) {}
    void process(float* samples, int frames, int channels, int) override {
        ++runs;
        for (int i = 0; i < frames * channels; ++i) samples[i] = samples[i] * factor + add;
    }
    bool runsAfterPersona() const override { return afterPersona; }
    int sidechainSource() const override { return sidechain; }
    void feedSidechain(const float* ring, int length, int writeIndex) override {
        fedRing = ring;
        fedLength = length;
        fedWrite = writeIndex;
    }
    void collectHostCounters(HostCounters& stats) override { stats[0] += hostAdds; }

    float factor, add;
    bool afterPersona;
    int sidechain;
    int runs = 0;
    const float* fedRing = nullptr;
    int fedLength = 0;
    int fedWrite = -1;
    uint64_t hostAdds = 0;
};

class ChannelChainTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
        for (StreamState& s : streams) {
            s.mix.pending.open(2, 4096);
            s.mix.pendingAux.open(2, 4096);
        }
    }
    // Appends frames of a constant level to channel c and processes them.
    void process(uint32_t c, uint32_t frames, float level) {
        e->mix.channelInputs[c].stream = &streams[c];
        std::fill_n(feed.begin(), 2 * size_t(frames), level);
        CaptureMixRecord& input = streams[c].mix;
        input.pending.append(feed.data(), frames);
        // The pull keeps the copy as long as the backlog while it is maintained.
        if (input.pendingAuxActive) input.pendingAux.append(feed.data(), frames);
        e->mix.channelInputs[c].appendedFrames = frames;
        processChannel(e->mixRecords(), c);
    }
    // Sample i of channel c's backlog, or of its copy from before the post-voice node.
    float backlogSample(uint32_t c, size_t i) const { return streams[c].mix.pending.data()[i]; }
    float preVoiceSample(uint32_t c, size_t i) const { return streams[c].mix.pendingAux.data()[i]; }
    AffineNode* add(uint32_t c, AffineNode* node) {
        e->mix.channels[c].rack.push_back(DspNodePtr(node));
        return node;
    }

    SimEngine e;
    std::array<StreamState, 7> streams;
    std::vector<float> feed = std::vector<float>(2 * 4096);  // one append's samples, sized once
};

TEST_F(ChannelChainTest, PostVoiceNodeRunsLastAndTheSignalBeforeItIsKept) {
    AffineNode* gain = add(0, new AffineNode(1, 2.0f, 0.0f));
    AffineNode* post = add(0, new AffineNode(2, 1.0f, 0.1f, true));
    process(0, 480, 0.25f);
    const CaptureMixRecord& s = streams[0].mix;
    ASSERT_TRUE(s.pendingAuxActive);
    ASSERT_EQ(s.pendingAux.frames(), s.pending.frames());
    EXPECT_FLOAT_EQ(backlogSample(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(preVoiceSample(0, 0), 0.5f) << "the signal before the post node";
    EXPECT_FLOAT_EQ(e->mix.mixSide.sidechains[0].samples[0], 0.5f) << "the key is taken before the post node too";
    EXPECT_EQ(e->mix.mixSide.sidechains[0].write, 480);
    EXPECT_FLOAT_EQ(e->mix.mixSide.strips[0].preFaderMeter.peak, 0.6f);

    // Only the new frames are processed; the copy follows at their offset.
    AllocAuditTarget audit;
    {
        AllocAuditScope scope(&audit);
        process(0, 240, 0.25f);  // within the reserved capacity
    }
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_FLOAT_EQ(backlogSample(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(backlogSample(0, 2 * 480), 0.6f);
    EXPECT_FLOAT_EQ(preVoiceSample(0, 2 * 480), 0.5f);
    EXPECT_EQ(gain->runs, 2);
    EXPECT_EQ(post->runs, 2);

    // Bypassing the post node: the last active node does not follow the
    // voice, so the copy is dropped.
    post->bypassed = 1;
    process(0, 100, 0.25f);
    EXPECT_FALSE(s.pendingAuxActive);
    EXPECT_TRUE(s.pendingAux.empty());
    EXPECT_EQ(findPostPersonaNode(e->mix.channels[0].rack), nullptr);
}

TEST_F(ChannelChainTest, PostVoiceNodeAnywhereButLastRunsInRackOrder) {
    add(0, new AffineNode(1, 1.0f, 0.1f, true));
    add(0, new AffineNode(2, 2.0f, 0.0f));
    process(0, 100, 0.25f);
    EXPECT_FALSE(streams[0].mix.pendingAuxActive);
    EXPECT_FLOAT_EQ(backlogSample(0, 0), 0.7f) << "(0.25 + 0.1) x 2";
}

TEST_F(ChannelChainTest, SidechainKeysReachNodesOfOtherChannelsOnly) {
    process(0, 300, 0.4f);  // channel 0's key
    AffineNode* keyedByZero = add(1, new AffineNode(1, 1.0f, 0.0f, false, 0));
    AffineNode* keyedBySelf = add(1, new AffineNode(2, 1.0f, 0.0f, false, 1));
    AffineNode* keyedByIdle = add(1, new AffineNode(3, 1.0f, 0.0f, false, 5));
    process(1, 100, 0.1f);
    EXPECT_EQ(keyedByZero->fedRing, e->mix.mixSide.sidechains[0].samples.data());
    EXPECT_EQ(keyedByZero->fedLength, 1024);
    EXPECT_EQ(keyedByZero->fedWrite, 300);
    EXPECT_FLOAT_EQ(keyedByZero->fedRing[299], 0.4f);
    EXPECT_EQ(keyedBySelf->fedRing, nullptr);
    ASSERT_NE(keyedByIdle->fedRing, nullptr);
    EXPECT_EQ(keyedByIdle->fedRing[0], 0.0f) << "a channel without input keys zeros";
}

TEST_F(ChannelChainTest, RingsAdvanceByThePassEvenWithoutInput) {
    SidechainRing ring;
    ring.samples.fill(1.0f);
    const float mono[3] = {0.2f, 0.3f, 0.4f};
    writeSidechainRing(ring, mono, 3, 1);
    EXPECT_EQ(ring.credit, 3u);
    settleSidechainRing(ring, 480);  // 477 frames short
    EXPECT_EQ(ring.credit, 0u);
    EXPECT_EQ(ring.write, 480);
    EXPECT_FLOAT_EQ(ring.samples[2], 0.4f);
    EXPECT_EQ(ring.samples[3], 0.0f);
    EXPECT_EQ(ring.samples[479], 0.0f);
    EXPECT_EQ(ring.samples[480], 1.0f);

    settleSidechainRing(ring, 5000);  // a long gap zeroes at most the ring once
    EXPECT_EQ(ring.write, (480 + 1024) % 1024);
    writeSidechainRing(ring, mono, 3, 1);
    settleSidechainRing(ring, 2);
    EXPECT_EQ(ring.credit, 1u) << "what was written beyond the pass carries over";
}

TEST_F(ChannelChainTest, PendingVoiceSilencesTheRawInputAfterTheRack) {
    e->persona.personaPendingMask.store(1u << 2);
    add(2, new AffineNode(1, 1.0f, 0.3f));
    process(2, 200, 0.25f);
    for (size_t i = 0; i < 2 * size_t(streams[2].mix.pending.frames()); ++i) ASSERT_EQ(backlogSample(2, i), 0.0f);
    EXPECT_EQ(e->mix.mixSide.strips[2].preFaderMeter.peak, 0.0f);

    e->persona.personaPendingMask.store(0);
    process(2, 200, 0.25f);
    EXPECT_FLOAT_EQ(backlogSample(2, 2 * 200), 0.55f);
}

TEST_F(ChannelChainTest, NodeCountersRollUpAsDeltasAndAResetNodeCountsItsNewValue) {
    AffineNode* a = add(3, new AffineNode(1, 1.0f, 0.0f));
    AffineNode* b = add(3, new AffineNode(2, 1.0f, 0.0f));
    a->dryRing.assign(16, 0.0f);  // a node with a delay line
    a->shortDelayChunks = 3;
    b->rejectedSamples = 2;
    b->hostAdds = 4;
    std::vector<float> nan(2 * 10, std::numeric_limits<float>::quiet_NaN());
    e->mix.channelInputs[3].stream = &streams[3];
    streams[3].mix.pending.append(nan.data(), 10);
    e->mix.channelInputs[3].appendedFrames = 10;
    processChannel(e->mixRecords(), 3);
    // What the report reads: the published rack counters.
    const RackCounterBlock& rack = e->published.health.rack[3];
    EXPECT_EQ(rack.read(kRackPasses), 1u);
    EXPECT_EQ(rack.read(kRackDelayLineNodes), 1u);
    EXPECT_EQ(rack.read(kRackBypassClamps), 3u) << "a delay line too short for its node clamps its bypass";
    EXPECT_EQ(rack.read(kRackSanitizedSamples), 20u + 2u) << "the NaN block scrubbed on the first node, plus rejections";
    EXPECT_EQ(rack.read(kRackPluginBlocks), 4u);
    EXPECT_EQ(rack.read(kRackBypassTransitions), 0u);
    EXPECT_EQ(backlogSample(3, 0), 0.0f);

    b->rejectedSamples = 1;  // the node was reset
    a->shortDelayChunks = 1;
    b->bypassed = 1;
    process(3, 10, 0.1f);
    EXPECT_EQ(rack.read(kRackSanitizedSamples), 23u);
    EXPECT_EQ(rack.read(kRackBypassClamps), 4u);
    EXPECT_EQ(rack.read(kRackDelayLineNodes), 2u) << "counted every pass";
    EXPECT_EQ(rack.read(kRackBypassTransitions), 1u) << "the pass that took the bypass up";
    EXPECT_EQ(rack.read(kRackPasses), 2u);

    process(3, 10, 0.1f);
    EXPECT_EQ(rack.read(kRackBypassTransitions), 1u) << "a bypass that stands is no transition";
    b->bypassed = 0;
    process(3, 10, 0.1f);
    EXPECT_EQ(rack.read(kRackBypassTransitions), 2u);
}

}  // namespace

}  // namespace channel_chain_test
