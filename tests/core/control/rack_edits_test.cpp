// Rack edits from the control side to the live rack: both racks in the same
// order after mix passes, the refusals, growth past the reserved room, the
// rebuild's plan, and nothing freed or allocated by the passes that apply them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_factory.h"
#include "tests/core/engine_sim_fixture.h"

namespace rack_edits_test {

namespace {
using Ids = std::vector<uint32_t>;

// The test's own thread runs the mix passes here. A queued edit therefore waits until passes() is
// called, the control side can be checked before and after it, and the live rack can be read
// between passes.
class RackEdits : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
        e->prepare(false);
    }
    void passes(int n = 1) {
        for (int i = 0; i < n; ++i) runMixPass(e->mixRecords(), context, false);
    }
    Ids liveIds(uint32_t ch) {
        Ids ids;
        // An empty slot is listed as 0 instead of being passed over, so a hole in the live rack
        // fails the comparison.
        for (const auto& node : e->mix.channels[ch].rack) ids.push_back(node ? node->nodeId : 0);
        return ids;
    }
    Ids shadowIds(uint32_t ch) {
        // The mutex isn't recursive: a test must not hold engineMutex when it calls this,
        // expectRacks() or queued().
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        Ids ids;
        for (const NodeShadow& record : e->shadowRack(int32_t(ch))) ids.push_back(record.nodeId);
        return ids;
    }
    void expectRacks(uint32_t ch, const Ids& expected) {
        EXPECT_EQ(shadowIds(ch), expected) << "shadow rack of channel " << ch;
        EXPECT_EQ(liveIds(ch), expected) << "live rack of channel " << ch;
    }
    size_t queued() {
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        return e->control.commands.size();
    }

    SimEngine e;
    MixThreadContext context;
};

TEST_F(RackEdits, ListPosPlacesTheNodeAlikeInTheShadowAndLiveRacks) {
    // Step by step: 1 gives {1}; -1 puts 2 in front, {2, 1}; 99 is past the end and appends 3, {2,
    // 1, 3}; position 1 gives {2, 4, 1, 3}; position 4 equals the size and appends 5.
    const struct {
        uint32_t id;
        int32_t listPos;
    } adds[] = {{1, 0}, {2, -1}, {3, 99}, {4, 1}, {5, 4}};
    const Ids expected{2, 4, 1, 3, 5};
    // Applied one pass at a time on channel 0, all in one pass on channel 1.
    for (const auto& a : adds) {
        e->addDspNode(0, 0, a.id, a.listPos, false);
        passes();
    }
    // The ids are shifted by 10 because an id already held on another channel would be refused.
    for (const auto& a : adds) e->addDspNode(1, 0, a.id + 10, a.listPos, false);
    passes();
    expectRacks(0, expected);
    Ids shifted;
    for (uint32_t id : expected) shifted.push_back(id + 10);
    expectRacks(1, shifted);

    // Taken only now, since expectRacks() locks the same mutex itself.
    std::lock_guard<std::mutex> lock(e->control.engineMutex);
    const NodeShadow& first = e->shadowRack(0)[0];
    EXPECT_EQ(first.nodeType, 0);
    EXPECT_EQ(first.bypassed, 0);
    EXPECT_EQ(first.monitorMode, 0);
    EXPECT_TRUE(first.params.empty());
    EXPECT_TRUE(first.bands.empty());
}

TEST_F(RackEdits, ANewNodeTakesItsLockBeforeItEverRuns) {
    e->addDspNode(0, 0, 1, 0, true);
    e->addDspNode(0, 0, 2, 1, false);
    passes();
    ASSERT_EQ(liveIds(0), (Ids{1, 2}));
    // Requested and effective lock already agree after the pass that inserted the nodes, so the
    // lock needs no later change to take hold.
    for (size_t i = 0; i < 2; ++i) {
        const LockSwitch& lock = e->mix.channels[0].rack[i]->lockSwitch;
        EXPECT_EQ(lock.requestedLock, i == 0);
        EXPECT_EQ(lock.effectiveLock, i == 0);
    }
    std::lock_guard<std::mutex> lock(e->control.engineMutex);
    EXPECT_EQ(e->shadowRack(0)[0].locked, 1);
    EXPECT_EQ(e->shadowRack(0)[1].locked, 0);
}

TEST_F(RackEdits, RefusedAddsPrintTheirLineAndChangeNeitherRack) {
    // Puts id 7 on channel 5, so that the later adds of 7 collide, once from another channel and
    // once on the same one.
    e->addDspNode(5, 0, 7, 0, false);
    passes();
    const struct {
        int32_t ch;
        uint16_t type;
        uint32_t id;
        std::string line;  // standard error; empty for a silent refusal
    } cases[] = {
        {2, 99, 1,
         "[AudioEngine] addDspNode ch2 nodeId=1 type=99 \xE2\x80\x94 makeDspNode returned nullptr (unsupported type)\n"},
        {2, 44, 1,
         "[AudioEngine] addDspNode ch2 nodeId=1 type=44 \xE2\x80\x94 makeDspNode returned nullptr (unsupported type)\n"},
        {2, 42, 1,
         "[AudioEngine] addDspNode ch2 nodeId=1 type=42 \xE2\x80\x94 makeDspNode returned nullptr (unsupported type)\n"},
        {2, 0, 7,
         "[AudioEngine] addDspNode ch2 nodeId=7 -- the record already holds that id on channel 5; refused rather than "
         "duplicated\n"},
        {5, 15, 7,
         "[AudioEngine] addDspNode ch5 nodeId=7 -- the record already holds that id on channel 5; refused rather than "
         "duplicated\n"},
        {-1, 0, 8, ""},
        {7, 0, 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStderr();
        e->addDspNode(c.ch, c.type, c.id, 0, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // A refusal is decided on the control side: no command is queued, so the mix thread never
        // hears of it.
        EXPECT_EQ(queued(), 0u);
    }
    passes();
    for (uint32_t ch = 0; ch < AudioEngine::kChannels; ++ch) expectRacks(ch, ch == 5 ? Ids{7} : Ids{});
}

TEST_F(RackEdits, ReorderAndRemoveMoveBothRacksAndFreeNothingOnTheMixThread) {
    for (uint32_t id = 1; id <= 4; ++id) e->addDspNode(0, 0, id, 99, false);
    passes();
    // Empties what the set-up retired, before the audit starts to count.
    e->drainRetired();
    AllocAuditTarget audit;
    e->mix.passAudit = &audit;

    // Both values are positions, and `to` is where the node stands afterwards: 0 to 3 turns {1, 2,
    // 3, 4} into {2, 3, 4, 1}. The last three, a move onto itself and two with a position outside
    // the rack, leave the order as it was.
    const struct {
        int32_t from, to;
        Ids expected;
    } moves[] = {
        {0, 3, {2, 3, 4, 1}}, {3, 0, {1, 2, 3, 4}}, {2, 1, {1, 3, 2, 4}},
        {1, 1, {1, 3, 2, 4}}, {-1, 2, {1, 3, 2, 4}}, {0, 4, {1, 3, 2, 4}},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(testing::Message() << m.from << " -> " << m.to);
        e->reorderDspNode(0, m.from, m.to);
        passes();
        expectRacks(0, m.expected);
    }

    const uint32_t retiredBefore = e->retirement.commandRetireRing.writeIndex.load();
    // Takes a node id, not a position: node 3 stands at position 1 by now, and {1, 3, 2, 4}
    // becomes {1, 2, 4}.
    e->removeDspNode(0, 3);
    e->removeDspNode(0, 42);  // not held: the command changes nothing
    // The removal of 42 is queued like the other, so an id that isn't held must also be harmless
    // when the pass applies it.
    EXPECT_EQ(queued(), 2u);
    passes();
    expectRacks(0, {1, 2, 4});
    EXPECT_EQ(audit.events.load(), 0u) << "the passes allocated or freed";
    EXPECT_EQ(e->retirement.commandRetireRing.writeIndex.load(), retiredBefore + 1) << "the removed node left in its batch";

    // The audit is a local that the engine outlives, so the pointer is cleared before the test
    // ends. Draining frees memory and belongs outside the audited passes.
    e->mix.passAudit = nullptr;
    e->drainRetired();
    EXPECT_EQ(e->retirement.commandRetireRing.readIndex.load(), e->retirement.commandRetireRing.writeIndex.load());
}

TEST_F(RackEdits, OutgrowingTheReservedRackRebuildsItWithRoomWithoutAllocatingOnTheMixThread) {
    // Fills the rack exactly to its capacity, so that the next add has to rebuild it.
    for (uint32_t id = 1; id <= 32; ++id) e->addDspNode(1, 0, id, 99, false);
    passes();
    ASSERT_EQ(e->control.rackCapacity[1], 32u);

    AllocAuditTarget passAudit;
    e->mix.passAudit = &passAudit;
    e->addDspNode(1, 0, 33, 0, false);
    // The capacity changes with the call, before any pass: 33 nodes and room for 32 more.
    EXPECT_EQ(e->control.rackCapacity[1], 65u);
    passes();
    Ids expected{33};
    for (uint32_t id = 1; id <= 32; ++id) expected.push_back(id);
    expectRacks(1, expected);
    EXPECT_EQ(e->mix.channels[1].rack.capacity(), 65u);
    EXPECT_EQ(e->published.unplacedNodes.load(), 0u);
    EXPECT_EQ(passAudit.events.load(), 0u) << "the adopting pass allocated or freed";

    // The next node fits the new room and is inserted, not rebuilt.
    e->addDspNode(1, 0, 34, 99, false);
    {
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        ASSERT_EQ(e->control.commands.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<EngineCommand::AddNode>(e->control.commands[0].value));
    }
    passes();
    EXPECT_EQ(liveIds(1).size(), 34u);
    EXPECT_EQ(passAudit.events.load(), 0u);
    e->mix.passAudit = nullptr;
    e->drainRetired();  // the old 32-entry rack leaves here
    // The replaced rack is the one entry this ring has carried; the rack's memory goes back here
    // and not in the pass that adopted the new one.
    EXPECT_EQ(e->retirement.nodeRetireRing.readIndex.load(), 1u);
}

TEST_F(RackEdits, TelemetryBuffersGrowBeforeTheRacksNeedThem) {
    // Spread over seven channels, at most ten nodes to each, so no rack outgrows its own room. The
    // telemetry buffers have to hold the nodes of all channels together.
    for (uint32_t id = 1; id <= 64; ++id) e->addDspNode(int32_t(id % 7), 0, id, 99, false);
    passes();
    EXPECT_EQ(e->control.telemetryCapacity, 64u);
    e->addDspNode(0, 0, 65, 99, false);
    // The 65th node doubles the capacity as it is added, before the pass that will need it.
    EXPECT_EQ(e->control.telemetryCapacity, 128u);
    passes();
    // The pass's publication moved the grown spare into the published place.
    EXPECT_GE(context.commands.gathering.capacity(), 128u);
    EXPECT_GE(e->published.publishedTelemetry.capacity(), 128u);
}

// The rebuild plans from the shadow and the runs: a run's members give way to
// its segment node, and an id that finds no node is left out and counted.
TEST_F(RackEdits, ARebuildFollowsThePlanAndCountsIdsThatFindNoNode) {
    for (uint32_t id = 1; id <= 3; ++id) e->addDspNode(3, 0, id, 99, false);
    passes();
    {
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        e->control.shadowRacks[3].push_back(NodeShadow{});
        e->control.shadowRacks[3].back().nodeId = 99;  // a record whose node exists nowhere
        // Members 2 and 3 are replaced by node 500 at their place, so the plan reads 1, 500, 99.
        e->control.runs[3].push_back(RunRecord{500, {2, 3}, nullptr});
        AudioEngine::FreshNodes fresh;
        fresh.emplace_back(500, DspNodePtr(makeDspNode(0, 500).release()));
        fresh.emplace_back(600, DspNodePtr(makeDspNode(0, 600).release()));
        e->rebuildRack(3, fresh, 0);
        // A node that was taken leaves an empty entry behind; the list itself isn't shortened.
        ASSERT_EQ(fresh.size(), 2u);
        EXPECT_FALSE(fresh[0].second) << "the planned fresh node was taken";
        EXPECT_TRUE(fresh[1].second) << "an unplanned fresh node stays with the caller";
        // Three planned ids and no extra room. Id 99 has its place counted here, though no node
        // will fill it.
        EXPECT_EQ(e->control.rackCapacity[3], 3u);
    }
    passes();
    EXPECT_EQ(liveIds(3), (Ids{1, 500}));
    // Only 99 is counted. Nodes 2 and 3 left the live rack because the run stands in for them,
    // which is no failure to place them.
    EXPECT_EQ(e->published.unplacedNodes.load(), 1u);
    e->drainRetired();
}
}  // namespace

}  // namespace rack_edits_test
