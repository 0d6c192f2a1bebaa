// Node telemetry as the mix thread gathers and publishes it: rack order with a
// hosted run's records after their node, the drops past the reserved room until
// a grow command lands, a busy status mutex, the bypass-delay total, and no
// allocation on the way.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/control/command_step.h"
#include "engine/core/meters/node_telemetry_publication.h"
#include "engine/dsp/dsp_node.h"
#include "tests/core/engine_sim_fixture.h"

namespace node_telemetry_publication_test {

namespace {
// Reports a gate record carrying its id in a level field; hosts `hostedCount`
// records when asked, claiming `claimedCount` of them.
struct ReportingNode : DspNode {
    explicit ReportingNode(uint32_t id, bool reports = true) : DspNode(id), reports(reports) {}
    void process(float*, int, int, int) override {}
    NodeType type() const override { return 1; }
    // Fills in only some fields. The right level is left alone on purpose, so a value left over
    // from an earlier node would show up in the published list.
    bool snapshotTelemetry(NodeTelemetry& out) override {
        if (!reports) return false;
        out.type = 1;
        out.nodeId = 999;  // the engine puts the node's own id back
        out.gateLevelDbL = float(nodeId);
        return true;
    }
    // Writes no more than the capacity but returns claimedCount unchanged, so a test can claim
    // more records than exist, or a negative number. Ids start again at 100 for each host.
    int readHostedTelemetry(NodeTelemetry* out, int capacity) override {
        for (int i = 0; i < hostedCount && i < capacity; ++i) {
            out[i] = NodeTelemetry();
            out[i].nodeId = 100 + uint32_t(i);
            out[i].type = 2;
        }
        return claimedCount;
    }
    uint64_t hostedBypassDelayShortCount() const override { return hostedShort; }

    bool reports;
    int hostedCount = 0;
    int claimedCount = 0;
    uint64_t hostedShort = 0;
};

class NodeTelemetryPublication : public EngineSimTest {
protected:
    // The engine is prepared but start() is not called, so lists are published only when a test
    // calls pass().
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
        e->prepare(false);
    }
    // The rack takes ownership of the node. The returned reference lasts until that rack is
    // cleared.
    ReportingNode& add(uint32_t ch, uint32_t id, bool reports = true) {
        auto* node = new ReportingNode(id, reports);
        e->mix.channels[ch].rack.emplace_back(node);
        return *node;
    }
    // Both lists belong to the fixture's CommandStep and carry over from pass to pass, so their
    // reserved room does too, and a grow command run on the same step reaches the lists used here.
    void pass() { publishNodeTelemetry(e->mixRecords(), step.gathering, step.spare); }
    std::vector<NodeTelemetrySlot> published() {
        std::vector<NodeTelemetrySlot> copy;
        e->copyNodeTelemetry(copy);
        return copy;
    }
    uint64_t drops() const { return e->published.health.mix.telemetryDrops.mirror.load(); }

    SimEngine e;
    CommandStep step;
};

TEST_F(NodeTelemetryPublication, RecordsFollowTheRacksWithHostedRecordsAfterTheirNode) {
    add(0, 7);
    ReportingNode& quiet = add(0, 8, false);  // its own record is neither published nor dropped
    quiet.hostedCount = quiet.claimedCount = 1;
    ReportingNode& host = add(2, 9);
    host.hostedCount = host.claimedCount = 5;
    // A node with id 0 and nothing hosted still gets its own record.
    add(2, 0).hostedCount = 0;
    e->mix.channels[1].rack.emplace_back(nullptr);  // an empty rack place
    add(6, 11);
    pass();

    struct Expected {
        uint32_t channel, nodeId;
        uint16_t type;
    };
    // Channels come in rising order, then places in the rack. Node 8 declines to report, yet its
    // hosted record 100 still appears, and the empty place on channel 1 leaves no gap.
    const Expected expected[] = {{0, 7, 1},   {0, 100, 2}, {2, 9, 1},   {2, 100, 2}, {2, 101, 2},
                                 {2, 102, 2}, {2, 103, 2}, {2, 104, 2}, {2, 0, 1},   {6, 11, 1}};
    const std::vector<NodeTelemetrySlot> list = published();
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].channel, expected[i].channel) << i;
        EXPECT_EQ(list[i].telemetry.nodeId, expected[i].nodeId) << i;
        EXPECT_EQ(list[i].telemetry.type, expected[i].type) << i;
    }
    EXPECT_EQ(list[0].telemetry.gateLevelDbL, 7.0f);
    // Entry 8 is node 0, gathered right after the host and its five records. It never writes the
    // right level, so -90 is the value a new NodeTelemetry holds.
    EXPECT_EQ(list[8].telemetry.gateLevelDbR, -90.0f) << "each node starts from a fresh record";
    EXPECT_EQ(drops(), 0u);
}

TEST_F(NodeTelemetryPublication, AHostedCountPastTheScratchRecordsIsCutToThem) {
    const struct {
        int claimed;
        size_t published;
    } cases[] = {{-3, 1}, {1000, 1 + 32}};
    // A negative claim counts as no hosted records, leaving the node's own. A claim of 1000 is cut
    // to 32, making 33 in all.
    for (const auto& c : cases) {
        e->mix.channels[0].rack.clear();
        ReportingNode& host = add(0, 1);
        host.hostedCount = 32;
        host.claimedCount = c.claimed;
        // Room for 64 is more than the 33 records need, so the limit seen here is the scratch size
        // and not the list's capacity.
        step.gathering.reserve(64);
        pass();
        EXPECT_EQ(published().size(), c.published) << "claimed " << c.claimed;
    }
}

TEST_F(NodeTelemetryPublication, PastTheReservedRoomRecordsAreDroppedUntilAGrowCommandLands) {
    // Ten nodes go on each of channels 0 to 6, so publication order equals id order. With room for
    // 64 the last one kept is id 64, and 65 to 70 are dropped.
    for (uint32_t id = 1; id <= 70; ++id) add((id - 1) / 10, id);
    AllocAuditTarget audit;
    {
        AllocAuditScope scope(&audit);
        pass();
        pass();
    }
    EXPECT_EQ(published().size(), 64u);
    EXPECT_EQ(published().back().telemetry.nodeId, 64u);
    EXPECT_EQ(drops(), 12u) << "6 per pass";

    {
        // The new lists are reserved here, outside both audited scopes. The command step then only
        // has to take over room that already exists, which is how growing stays free of allocation
        // on the mix side.
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        EngineCommand::GrowTelemetry grow;
        grow.gathering.reserve(128);
        grow.spare.reserve(128);
        e->control.commands.emplace_back(std::move(grow));
    }
    {
        AllocAuditScope scope(&audit);
        ASSERT_TRUE(runCommandStep(e->mixRecords(), step, nullptr, 480));
        for (int i = 0; i < 3; ++i) pass();
    }
    EXPECT_EQ(published().size(), 70u);
    // All 70 records fit into 128, so the total stays at the 12 counted before the command.
    EXPECT_EQ(drops(), 12u);
    EXPECT_EQ(audit.events.load(), 0u) << "gathering, growing and publishing allocate and free nothing";
    // Runs after the audit total has been read, so anything released here cannot count against the
    // passes.
    e->drainRetired();
}

TEST_F(NodeTelemetryPublication, ABusyStatusMutexKeepsThePreviousListWithoutDuplicates) {
    add(0, 1);
    pass();
    add(0, 2);
    const uint64_t misses = e->published.health.mix.statusPublishMisses.mirror.load();
    {
        std::lock_guard<std::mutex> lock(e->published.statusMutex);
        // This pass gathers two records and cannot hand them over. They must be discarded: if they
        // stayed in the list, the next pass would add its two behind them and publish four.
        pass();
    }
    EXPECT_EQ(e->published.health.mix.statusPublishMisses.mirror.load(), misses + 1);
    EXPECT_EQ(published().size(), 1u);
    pass();
    const std::vector<NodeTelemetrySlot> list = published();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].telemetry.nodeId, 1u);
    EXPECT_EQ(list[1].telemetry.nodeId, 2u);
}

TEST_F(NodeTelemetryPublication, BypassDelayFaultsOfEveryNodeAreTotalledEachPass) {
    add(0, 1).shortDelayChunks = 3;
    add(4, 2, false).hostedShort = 17;  // counted whether or not the node reports
    pass();
    EXPECT_EQ(e->published.bypassShortBlocks.load(), 20u);
    // The total is computed anew from the nodes present, so it falls to 17 once the first node is
    // gone. Adding pass upon pass would give 37.
    e->mix.channels[0].rack.clear();
    pass();
    EXPECT_EQ(e->published.bypassShortBlocks.load(), 17u);
}
}  // namespace

}  // namespace node_telemetry_publication_test
