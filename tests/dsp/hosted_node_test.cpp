/*
 * Checks how nodes that hand their audio to a plugin link report readiness, counters, telemetry
 * and latency. The tests attach a fake link, push blocks through runDspNode and change the link's
 * fields between steps. Collected counters hold the growth since the previous collect or since the
 * link was attached, so the order of presetting, attaching, running and collecting decides the
 * expected numbers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/hosted/segment_node.h"
#include "engine/dsp/hosted/vst_node.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/fake_plugin_link.h"

namespace hosted_node_test {

namespace {
// The block is refilled before each pass because processing is in place; without that, a link
// adding 10 would accumulate. The return value is the last block alone.
std::vector<float> run(DspNode& node, int blocks, float value = 0.5f) {
    std::vector<float> block(480 * 2);
    for (int b = 0; b < blocks; ++b) {
        std::fill(block.begin(), block.end(), value);
        runDspNode(node, block.data(), 480, 2, 48000);
    }
    return block;
}

// Collecting uses up the growth: a second call with no blocks in between reads 0.
HostCounters collect(DspNode& node) {
    HostCounters stats;
    node.collectHostCounters(stats);
    return stats;
}
}  // namespace

TEST(HostedNodes, UnattachedPluginNodeIsTransparentAndCountsItsBlocks) {
    auto node = makeDspNode(41, 1);
    EXPECT_FALSE(node->isReady());
    EXPECT_EQ(node->latencySamples(48000), 0);
    const std::vector<float> out = run(*node, 3);
    for (float v : out) ASSERT_EQ(v, 0.5f);

    HostCounters stats = collect(*node);
    // Indices 0, 1 and 7 count blocks offered, blocks offered but not served, and blocks passed
    // dry. Without a link, each of the three blocks is all of these at once.
    for (int i = 0; i < HostCounters::kFields; ++i)
        EXPECT_EQ(stats[i], (i == 0 || i == 1 || i == 7) ? 3u : 0u) << "index " << i;
    EXPECT_EQ(collect(*node)[0], 0u) << "growth, not totals";

    NodeTelemetry t;
    ASSERT_TRUE(readNodeTelemetry(*node, t));
    EXPECT_EQ(t.type, 41);
    EXPECT_EQ(t.nodeId, 1u);
    // The loop steps through twelve consecutive floats, so the record must keep the vst fields
    // adjacent, starting with vstRunning.
    const float* vst = &t.vstRunning;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(vst[i], 0.0f) << "vst field " << i;
}

TEST(HostedNodes, CountersAreSeededFromALinkThatAlreadyServedBlocks) {
    FakePluginLink link;
    // These totals predate the attachment and must not show up later: after four more blocks the
    // link stands at 504, yet the node reports 4.
    link.offeredBlocks = link.servedBlocks = 500;
    link.missedBlocks = 7;
    link.childScrubbed = 40;
    link.unexpectedExits = 3;
    auto node = makeDspNode(41, 1);
    node->attachHost(&link);
    EXPECT_TRUE(node->isReady());

    const std::vector<float> out = run(*node, 4);
    EXPECT_EQ(out[0], 10.5f) << "the child's output replaces the block";
    // The changes come after attaching, so they count as growth: missed blocks go from 7 to 9 and
    // report 2, scrubbed from 40 to 45 and report 5.
    link.missedBlocks += 2;
    link.childScrubbed += 5;
    link.unexpectedExits += 1;
    HostCounters stats = collect(*node);
    EXPECT_EQ(stats[0], 4u);
    EXPECT_EQ(stats[1], 0u);
    EXPECT_EQ(stats[2], 2u);
    EXPECT_EQ(stats[11], 1u) << "the child's unexpected exit";
    EXPECT_EQ(stats[13], 5u);

    // A replacement link whose counters stand lower counts from its own values.
    FakePluginLink second;
    // The first link ended at 504 offered blocks and this one reaches 23, so the 3 expected below
    // comes out only if attaching takes a new baseline.
    second.offeredBlocks = second.servedBlocks = 20;
    second.serve = false;
    node->attachHost(&second);
    run(*node, 3);
    stats = collect(*node);
    EXPECT_EQ(stats[0], 3u);
    EXPECT_EQ(stats[1], 3u) << "offered but not served";
    EXPECT_EQ(stats[7], 3u) << "passed dry";
    EXPECT_EQ(stats[2], 0u);
    EXPECT_EQ(stats[13], 0u);
}

TEST(HostedNodes, PluginTelemetryReadsTheLinkAndTheHeader) {
    FakePluginLink link;
    link.ringDropped = 9;
    link.layoutRefusedBlocks = 2;
    link.hasEditor = true;
    link.words[PluginProcessLink::kLayoutRefusedWord] = 1;
    link.words[PluginProcessLink::kLoadRefusedWord] = 1;
    // The value 2 has to read as mono output with input not mono, which tells the two apart within
    // one word.
    link.words[PluginProcessLink::kMonoWord] = 2;
    auto node = makeDspNode(41, 6);
    node->attachHost(&link);
    // The request travels through the link's header flag and is read back from there as
    // vstEditorOpen, so the link must be attached first.
    node->setEditorVisible(true);
    EXPECT_TRUE(link.editorRequested);
    NodeTelemetry t;
    ASSERT_TRUE(node->snapshotTelemetry(t));
    EXPECT_EQ(t.vstRunning, 1.0f);
    EXPECT_EQ(t.vstRingDropped, 9.0f);
    EXPECT_EQ(t.vstLayoutRefusedBlocks, 2.0f);
    EXPECT_EQ(t.vstLayoutRefused, 1.0f);
    EXPECT_EQ(t.vstLoadRefused, 1.0f);
    EXPECT_EQ(t.vstMonoInput, 0.0f);
    EXPECT_EQ(t.vstMonoOutput, 1.0f);
    EXPECT_EQ(t.vstHasEditor, 1.0f);
    EXPECT_EQ(t.vstEditorOpen, 1.0f);
}

TEST(HostedNodes, SegmentWithAnIncompleteChildIsNotReadyAndCountsServedBlocksApart) {
    FakePluginLink link;
    link.segmentArea = true;
    link.built = 2;
    // This refusal is set before attaching and belongs to the baseline; the two added after the
    // run are the ones reported.
    link.layoutRefusedBlocks = 1;
    // The segment lists three entries, so it is ready once the link reports three built. With two
    // it still passes blocks to the link, and those are counted at index 12.
    auto node = makeSegmentNode(3, {0, 41, 0});
    node->attachHost(&link);
    EXPECT_FALSE(node->isReady());
    run(*node, 5);
    link.layoutRefusedBlocks += 2;
    HostCounters stats = collect(*node);
    EXPECT_EQ(stats[12], 5u);
    EXPECT_EQ(stats[0], 5u + 2u) << "a segment's layout refusals are offered blocks";
    EXPECT_EQ(stats[6], 2u);

    link.built = 3;
    EXPECT_TRUE(node->isReady());
    run(*node, 2);
    // The segment is complete now, so served blocks no longer add to index 12.
    EXPECT_EQ(collect(*node)[12], 0u);
}

TEST(HostedNodes, SegmentCarriesTheChildsTelemetryAndLatency) {
    FakePluginLink link;
    link.segmentArea = true;
    link.published = 40;
    link.shortDelayTotal = 17;
    link.latency = 1500;
    link.childLatency = 1000;
    link.words[PluginProcessLink::kRunLatencyWord] = 700;
    auto node = makeSegmentNode(3, {41});
    EXPECT_EQ(node->reportedLatencySamples(48000), 0) << "no link";
    NodeTelemetry records[64];
    EXPECT_EQ(node->readHostedTelemetry(records, 64), 0);
    node->attachHost(&link);
    EXPECT_EQ(node->readHostedTelemetry(records, 8), 8);
    // Ids start at 100, so the eighth record, the last that fits the capacity, is 107.
    EXPECT_EQ(records[7].nodeId, 107u);
    EXPECT_EQ(node->hostedBypassDelayShortCount(), 17u);
    EXPECT_EQ(node->latencySamples(48000), 1500);
    // The child's own 1000 is replaced by the 700 in the run latency word, and the other 500 of
    // the link's 1500 stays, giving 1200.
    EXPECT_EQ(node->reportedLatencySamples(48000), 700 + 500);
    NodeTelemetry t;
    ASSERT_TRUE(node->snapshotTelemetry(t));
    EXPECT_EQ(t.type, 42);
    EXPECT_EQ(t.vstRunning, 1.0f);
}

TEST(HostedNodes, BypassedPluginNodeDelaysByTheLinksLatency) {
    FakePluginLink link;
    link.latency = 64;
    auto node = makeDspNode(41, 1);
    node->attachHost(&link);
    node->bypassed = 1;
    std::vector<float> block(480 * 2);
    // The ramp starts at 1, so a 0 in the output can only be delay silence. With a latency of 64,
    // frame 63 is still silent and frame 64 carries the first input frame.
    for (int i = 0; i < 480; ++i) block[2 * i] = block[2 * i + 1] = float(i + 1);
    AllocAuditTarget target;
    {
        // This is the node's first run, so the storage for the bypass delay must already exist by
        // then.
        AllocAuditScope scope(&target);
        runDspNode(*node, block.data(), 480, 2, 48000);
    }
    EXPECT_EQ(target.events.load(), 0u);
    EXPECT_EQ(block[2 * 63], 0.0f);
    EXPECT_EQ(block[2 * 64], 1.0f);
    EXPECT_EQ(link.offeredBlocks, 1u) << "a bypassed node still feeds its child";
}

}  // namespace hosted_node_test
