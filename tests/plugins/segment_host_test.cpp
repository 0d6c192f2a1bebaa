/*
 * Runs the engine program as a segment host child and drives it through shared memory, as the
 * engine side of the link would. Each test builds a LinkHarness and starts the child with a list
 * of nodes; those that need a running chain wait for it to load before they send audio or orders.
 * Parameters and chain order are published under a generation count, while state and prepare
 * orders use a sequence number that the child acknowledges. Results are read back from the shared
 * area, the audio output, the child's error text and its exit code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/plugins/link_harness.h"

namespace segment_host_test {

namespace {

// Unset, the plugin toolkit would try the default display, which another
// test may have left on this machine.
const std::map<std::string, std::string> kNoDisplay = {{"DISPLAY", "unix:65535"}};
constexpr uint16_t kPassThrough = 0;
constexpr uint16_t kGainUtility = 9;
constexpr uint16_t kPlugin = 41;

// Sized for two channels; every sample has the same value, so the channel layout does not affect
// the input.
std::vector<float> constant(uint32_t frames, float value) { return std::vector<float>(frames * 2, value); }

// Publishes parameter blocks and an order list the way the engine does.
void publish(SegmentArea& area, const std::vector<NodeStateRecord>& records, const std::vector<uint32_t>& order) {
    // The count is raised before and after the writes, so from an even start it is odd exactly
    // while the blocks are half written. Dropping either step would leave it odd after publishing.
    // Callers must keep both lists within the fixed arrays of the area, as nothing here checks
    // their length.
    linkAdd(area.paramGeneration, uint64_t{1});
    for (size_t k = 0; k < records.size(); ++k) area.params[k] = records[k];
    area.paramCount = static_cast<uint32_t>(records.size());
    for (size_t k = 0; k < order.size(); ++k) area.order[k] = order[k];
    area.orderCount = static_cast<uint32_t>(order.size());
    linkAdd(area.paramGeneration, uint64_t{1});
}

NodeStateRecord recordFor(uint32_t nodeId) {
    NodeStateRecord record;
    // Clears the whole record, including values a test never sets, because publish copies it
    // entire into shared memory.
    std::memset(&record, 0, sizeof record);
    record.nodeId = nodeId;
    return record;
}

// Places a state order (1 reads, 2 writes) for a node and waits for its answer.
bool stateOrder(SegmentArea& area, uint32_t node, uint32_t op, uint32_t size) {
    // The new number is stored last, after the operands it announces, so that a child reacting to
    // it finds them in place. The result is cleared first, but 0 is also the success value: it
    // means something only once the acknowledgement equals this number.
    const uint32_t seq = linkLoad(area.segStateSeq) + 1;
    linkStore(area.segStateSize, size);
    linkStore(area.segStateResult, 0u);
    linkStore(area.segStateOp, op);
    linkStore(area.segStateNode, node);
    linkStore(area.segStateSeq, seq);
    return waitUntil([&] { return linkLoad(area.segStateAck) == seq; });
}

}  // namespace

// Each way of failing has its own code: 1 when the named map and event do not exist, 2 for a
// header with version 15, and 4 when a plugin node has an empty path, even though the built-in
// node ahead of it is fine.
TEST(SegmentHost, SetUpFailuresEndWithTheirExitCodes) {
    {
        ChildProcess child({builtProgram("vocari-engine"), "--run-segment", "NoSuchMap", "NoSuchEvt"}, kNoDisplay);
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.exitCode(), 1);
    }
    {
        LinkHarness harness(480, 2, 48000, true);
        harness.link.header->version = 15;
        harness.link.header->magic = 0;  // not examined
        harness.startSegment({{1, kPassThrough, false, "", false}}, kNoDisplay);
        ASSERT_TRUE(harness.child->wait());
        EXPECT_EQ(harness.child->exitCode(), 2);
    }
    {
        LinkHarness harness(480, 2, 48000, true);
        harness.startSegment({{1, kPassThrough, false, "", false}, {2, kPlugin, false, "", false}}, kNoDisplay);
        ASSERT_TRUE(harness.child->wait());
        EXPECT_EQ(harness.child->exitCode(), 4);
    }
}

TEST(SegmentHost, RunsBuiltInNodesAndPluginsAsOneChain) {
    LinkHarness harness(480, 2, 48000, true);
    harness.startSegment({{1, kGainUtility, false, "", false},
                          {2, kPlugin, false, fixturePlugin("VocariFixtureGain"), false},
                          {3, kPassThrough, false, "", false}},
                         kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    SegmentArea& area = *harness.link.segment;
    EXPECT_EQ(linkLoad(area.builtCount), 3u);
    EXPECT_EQ(linkLoad(harness.link.header->latency), 64u);
    EXPECT_EQ(linkLoad(harness.link.header->unpreparedCount), 0u);
    std::vector<float> out;
    ASSERT_TRUE(harness.roundTrip(constant(480, 0.8f), 480, 2, out));
    // Index 959 is the last of 480 * 2 samples. No parameters have been published yet, so the
    // halving from 0.8 to 0.4 is the plugin's alone.
    EXPECT_NEAR(out[959], 0.4f, 1e-6f);

    // A -6.02 dB gain before the plugin makes a quarter of the input.
    NodeStateRecord gain = recordFor(1);
    // One value is sent, in params[0], and the mask has just the matching bit 0 set.
    gain.paramCount = 1;
    gain.paramMask = 1;
    gain.params[0] = 20.0f * std::log10(0.5f);
    publish(area, {gain}, {});
    SetEvent(harness.link.event);
    // The child reports the generation it has applied; matching it proves the new gain was taken
    // before the next blocks are sent.
    ASSERT_TRUE(waitUntil([&] { return linkLoad(area.audioApplied) == linkLoad(area.paramGeneration); }));
    // Only the final block is judged, so a gain still moving toward its new value in the earlier
    // ones does no harm. The expected level is 0.8 * 0.5 * 0.5 = 0.2.
    for (int block = 0; block < 20; ++block) ASSERT_TRUE(harness.roundTrip(constant(480, 0.8f), 480, 2, out));
    EXPECT_NEAR(out[959], 0.2f, 1e-3f);

    // Nodes without telemetry publish nothing; the plugin's record is there.
    ASSERT_TRUE(waitUntil([&] { return linkLoad(area.telemetryCount) >= 1u && !(linkLoad(area.telemetrySeq) & 1); }));
    bool found = false;
    for (uint32_t k = 0; k < area.telemetryCount; ++k) {
        // Records are matched by node id, not by position in the chain, since nodes without
        // telemetry take up no record.
        if (area.telemetry[k].nodeId != 2u) continue;
        found = true;
        EXPECT_EQ(area.telemetry[k].type, kPlugin);
        EXPECT_EQ(area.telemetry[k].vstRunning, 1.0f);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(harness.stop(), 0);
}

TEST(SegmentHost, RefusesAnOrderForANodeOfAnotherRunOnceAndKeepsItsChain) {
    LinkHarness harness(480, 2, 48000, true);
    harness.startSegment({{1, kPassThrough, false, "", false}, {2, kGainUtility, false, "", false}}, kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    SegmentArea& area = *harness.link.segment;
    // Node 1 belongs to this run and 99 does not; the one unknown id is enough to have the order
    // refused.
    publish(area, {}, {1, 99});
    SetEvent(harness.link.event);
    const std::string line = "[segment-host] refusing an order for node 99: this child is not hosting that run\n";
    ASSERT_TRUE(waitUntil([&] { return harness.child->err().find(line) != std::string::npos; }));
    // A valid order afterwards is taken and prints nothing more.
    publish(area, {}, {2, 1});
    SetEvent(harness.link.event);
    ASSERT_TRUE(waitUntil([&] { return linkLoad(area.audioApplied) == linkLoad(area.paramGeneration); }));
    std::vector<float> out;
    ASSERT_TRUE(harness.roundTrip(constant(480, 0.5f), 480, 2, out));
    EXPECT_EQ(harness.stop(), 0);
    // Compares the child's entire error text, after it has ended, so a repeated refusal or any
    // message about the valid order would fail here.
    EXPECT_EQ(harness.child->err(), line);
}

// The answers are 0 for done, 2 for a node that has no plugin state and 3 for an id this run does
// not host. Reads and writes are refused with the same codes.
TEST(SegmentHost, StateOrdersNameTheirNode) {
    LinkHarness harness(480, 2, 48000, true);
    harness.startSegment({{1, kPassThrough, false, "", false},
                          {2, kPlugin, false, fixturePlugin("VocariFixtureGain"), false}},
                         kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    SegmentArea& area = *harness.link.segment;
    auto order = [&](uint32_t node, uint32_t op, uint32_t size) { return stateOrder(area, node, op, size); };
    ASSERT_TRUE(order(1, 1, 0));
    EXPECT_EQ(linkLoad(area.segStateResult), 2u);  // a built-in node has no plugin state
    ASSERT_TRUE(order(77, 1, 0));
    EXPECT_EQ(linkLoad(area.segStateResult), 3u);
    ASSERT_TRUE(order(2, 1, 0));
    EXPECT_EQ(linkLoad(area.segStateResult), 0u);
    // A read returns its byte count in the same field that stateOrder overwrites, so it must be
    // picked up before the next order and is then passed back as the size to write.
    const uint32_t size = linkLoad(area.segStateSize);
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(order(2, 2, size));  // the payload still holds what was read
    EXPECT_EQ(linkLoad(area.segStateResult), 0u);
    ASSERT_TRUE(order(1, 2, size));
    EXPECT_EQ(linkLoad(area.segStateResult), 2u);
    ASSERT_TRUE(order(77, 2, size));
    EXPECT_EQ(linkLoad(area.segStateResult), 3u);
    std::vector<float> out;
    ASSERT_TRUE(harness.roundTrip(constant(480, 1.0f), 480, 2, out));
    // With its own state written back, the plugin still halves the signal, so 1.0 comes out as
    // 0.5.
    EXPECT_NEAR(out[0], 0.5f, 1e-6f);
}

// The audio thread reorders the chain while the main thread answers state
// orders: the answers name the nodes the run was built with, whatever order
// the chain is in at that moment.
TEST(SegmentHost, StateOrdersAreAnsweredWhileTheChainIsReordered) {
    LinkHarness harness(480, 2, 48000, true);
    harness.startSegment({{1, kPassThrough, false, "", false},
                          {2, kPlugin, false, fixturePlugin("VocariFixtureGain"), false}},
                         kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    SegmentArea& area = *harness.link.segment;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Even rounds put the plugin first and odd rounds restore the original order. Nothing
        // waits for the publication to be applied, so the state orders below may arrive before,
        // during or after the reordering.
        publish(area, {}, round % 2 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{2, 1});
        SetEvent(harness.link.event);
        ASSERT_TRUE(stateOrder(area, 77, 1, 0));
        EXPECT_EQ(linkLoad(area.segStateResult), 3u);
        ASSERT_TRUE(stateOrder(area, 1, 2, 16));
        EXPECT_EQ(linkLoad(area.segStateResult), 2u);
    }
    EXPECT_EQ(harness.stop(), 0);
}

TEST(SegmentHost, APrepareOrderAtTheSizeInForceIsTakenWithoutAPause) {
    LinkHarness harness(480, 2, 48000, true);
    harness.startSegment({{2, kPlugin, false, fixturePlugin("VocariFixtureGain"), false}}, kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    LinkHeader& h = *harness.link.header;
    // The same handshake as stateOrder: operands first, sequence number last, then a wait for the
    // matching acknowledgement.
    auto order = [&](uint32_t seq, uint32_t block, uint32_t channels) {
        linkStore(h.prepareResult, 0u);
        linkStore(h.prepareBlock, block);
        linkStore(h.prepareChannels, channels);
        linkStore(h.prepareSeq, seq);
        return waitUntil([&] { return linkLoad(h.prepareAck) == seq; });
    };
    ASSERT_TRUE(order(1, 480, 2));
    EXPECT_EQ(linkLoad(h.prepareResult), 0u);
    // The child leaves the order's number in place with the top bit set, so sequence numbers have
    // to stay below 0x80000000.
    EXPECT_EQ(linkLoad(h.prepareSeq), 1u | 0x80000000u);
    // A smaller size, 128 frames of one channel, is accepted too, and the mono block after it
    // comes back halved from 0.6 to 0.3.
    ASSERT_TRUE(order(2, 128, 1));
    EXPECT_EQ(linkLoad(h.prepareResult), 0u);
    std::vector<float> out;
    ASSERT_TRUE(harness.roundTrip(std::vector<float>(128, 0.6f), 128, 1, out));
    EXPECT_NEAR(out[127], 0.3f, 1e-6f);
    // A block of zero frames is still acknowledged, but with result 1.
    ASSERT_TRUE(order(3, 0, 1));
    EXPECT_EQ(linkLoad(h.prepareResult), 1u);
}

// At the engine's steady pace the run's audio thread serves blocks on a
// timer instead of the event; a parameter publication made meanwhile is
// still applied between blocks, and stop still ends the child.
TEST(SegmentHost, AppliesPublicationsAndLeavesOnStopWhileAPacedStreamFlows) {
    LinkHarness harness(480, 2, 48000, true);
    harness.startSegment({{1, kGainUtility, false, "", false}}, kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    SegmentArea& area = *harness.link.segment;
    NodeStateRecord gain = recordFor(1);
    gain.paramCount = 1;
    gain.paramMask = 1;
    gain.params[0] = 20.0f * std::log10(0.5f);
    auto next = std::chrono::steady_clock::now();
    std::vector<float> out;
    for (int block = 0; block < 60; ++block) {
        // 480 frames at 48000 Hz last 10 ms. Adding to a fixed start and sleeping until that
        // moment keeps the time spent in each round trip from building up as drift.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        ASSERT_TRUE(harness.roundTrip(constant(480, 0.8f), 480, 2, out)) << "block " << block;
        // Publishing after block 30 leaves blocks 31 to 59 for the child to notice the change and
        // for the gain to settle.
        if (block == 30) publish(area, {gain}, {});  // no event: the child finds it on its own
    }
    // Checked without waiting: the publication must already have been applied while the stream was
    // flowing. With no plugin in this chain the level is 0.8 * 0.5 = 0.4.
    EXPECT_EQ(linkLoad(area.audioApplied), linkLoad(area.paramGeneration));
    EXPECT_NEAR(out[959], 0.4f, 1e-3f);
    EXPECT_EQ(harness.stop(), 0);
}

}  // namespace segment_host_test
