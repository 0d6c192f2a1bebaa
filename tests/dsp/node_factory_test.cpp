/*
 * Builds nodes through makeDspNode and makeSegmentNode and checks what comes back: null for types
 * or runs that cannot be made, otherwise the type, id, sample rate and buffer sizes. The first
 * test also sends one stereo block through runDspNode, comparing bytes and counting allocations.
 */
#include "engine/dsp/node_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/hosted/segment_node.h"
#include "engine/dsp/node_runner.h"

namespace node_factory_test {

TEST(NodeFactory, PassThroughPassesAudioBitForBitWithoutLatencyOrAllocation) {
    auto node = makeDspNode(0, 5);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 0);
    EXPECT_EQ(node->nodeId, 5u);
    EXPECT_EQ(node->sampleRate, 48000u);
    EXPECT_TRUE(node->dryRing.empty());
    EXPECT_EQ(node->latencySamples(48000), 0);
    NodeTelemetry out;
    EXPECT_FALSE(readNodeTelemetry(*node, out));

    std::vector<float> block(480 * 2);
    uint32_t bits = 0x12345u;
    for (float& v : block) {
        bits = bits * 1664525u + 1013904223u;
        // Keeps the sign and mantissa bits and sets the exponent field to 124, so magnitudes run
        // from 0.125 to just below 0.25 and no NaN or infinity appears.
        const uint32_t pattern = (bits & 0x807fffffu) | 0x3e000000u;  // assorted finite values, signed zeros apart
        std::memcpy(&v, &pattern, 4);
    }
    // Negative zero equals positive zero under ==, so it takes the memcmp below to notice a lost
    // sign.
    block[7] = -0.0f;
    const std::vector<float> input = block;
    AllocAuditTarget target;
    {
        // The block and its copy are allocated before the scope opens, so they do not count.
        AllocAuditScope scope(&target);
        runDspNode(*node, block.data(), 480, 2, 48000);
    }
    EXPECT_EQ(std::memcmp(block.data(), input.data(), block.size() * 4), 0);
    EXPECT_EQ(target.events.load(), 0u);
}

TEST(NodeFactory, RefusesTypesItDoesNotMake) {
    for (NodeType type : {NodeType(42), NodeType(44), NodeType(45), NodeType(65535)})
        EXPECT_EQ(makeDspNode(type, 1), nullptr) << type;
}

TEST(NodeFactory, HostedPluginNodeGetsItsDelayBuffers) {
    auto node = makeDspNode(41, 2);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 41);
    EXPECT_EQ(node->dryRing.size(), 2u * 16384u);
    EXPECT_EQ(node->alignedDry.size(), 16384u);
    // 960 fade frames times two channels.
    EXPECT_EQ(node->lockSwitch.crossfadeBuffer.size(), 1920u);
    EXPECT_EQ(node->lockSwitch.crossfadeChannels, 2);
    EXPECT_EQ(node->sampleRate, 48000u);
    EXPECT_EQ(node->ringPos, 0u);
    EXPECT_EQ(node->lockSwitch.started, 0);
    EXPECT_EQ(node->bypassed, 0);
}

TEST(NodeFactory, SegmentNodeSumsItsRunsLatencies) {
    EXPECT_EQ(makeSegmentNode(1, {}), nullptr);

    // A plugin adds 16384, a pass-through nothing, an unmade type nothing, and
    // the child's own block split 16384 more.
    auto node = makeSegmentNode(8, {0, 41, 44});
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 42);
    EXPECT_EQ(node->nodeId, 8u);
    EXPECT_EQ(node->maxLatencySamples(), 16384 + 16384);
    // The unmade type 44 still counts towards the run length.
    EXPECT_EQ(static_cast<SegmentNode&>(*node).runLength(), 3);
    EXPECT_EQ(node->dryRing.size(), 2u * 32768u);
    EXPECT_EQ(node->sampleRate, 0u) << "segments are not prepared";
}

}  // namespace node_factory_test
