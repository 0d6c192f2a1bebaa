// Which stretches of a rack a plugin child can host, the node state records
// sent to it, and editors that a child closed on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/control/plugin_runs.h"
#include "engine/dsp/hosted/plugin_process_link.h"
#include "tests/core/engine_sim_fixture.h"

namespace plugin_runs_test {

namespace {

using Ids = std::vector<uint32_t>;
constexpr uint16_t kEq = 3, kPlugin = 41, kSidechainCompressor = 43;

// The fields not set here keep their defaults. The plugin text matters to the run search: a plugin
// node left with an empty one splits a run, as the third case below shows.
NodeShadow shadow(uint32_t id, uint16_t type, std::string plugin = "") {
    NodeShadow node;
    node.nodeId = id;
    node.nodeType = type;
    node.pluginText = std::move(plugin);
    return node;
}

// Reduces each run to its node ids, so that a whole result can be compared with a literal list and
// printed when it differs.
std::vector<Ids> runIds(const std::vector<std::vector<RunMember>>& runs) {
    std::vector<Ids> ids;
    for (const auto& run : runs) {
        ids.emplace_back();
        for (const RunMember& m : run) ids.back().push_back(m.nodeId);
    }
    return ids;
}

// Answers for a segment child: whether it took the newest state and which editors it has open.
class FakeSegmentLink final : public PluginProcessLink {
public:
    void process(float*, int, int) override {}
    bool hasHeader() const override { return true; }
    bool hasSegmentArea() const override { return true; }
    bool isLoaded() const override { return true; }
    int latencySamples() const override { return 0; }
    int reportedLatency() const override { return 0; }
    bool loadTimedOut() const override { return false; }
    bool headerFlagA() const override { return false; }
    bool headerFlagB() const override { return false; }
    void setHeaderFlag(bool) override {}
    uint32_t headerWord(int) const override { return 0; }
    int segmentTelemetry(NodeTelemetry*, int) override { return 0; }
    uint64_t segmentShortDelayCount() const override { return 0; }
    uint32_t segmentCount() const override { return 2; }
    // Copies the records, so a test can read them after the call has returned. Each post replaces
    // the one before, so `posted` holds the newest push alone. Of the order list only the length
    // is kept.
    bool postSegmentParams(const NodeStateRecord* records, int count, const uint32_t*, int orderCount) override {
        posted.assign(records, records + count);
        postedOrder = orderCount;
        return true;
    }
    bool segmentParamsApplied() const override { return applied; }
    uint32_t segmentEditorOpenMask() const override { return mask; }

    std::vector<NodeStateRecord> posted;
    int postedOrder = 0;
    bool applied = true;
    // One bit per member, by its position in the run: bit 0 is the first member, bit 1 the second.
    uint32_t mask = 0;
};

}  // namespace

TEST(CandidateRuns, SpanFromPluginToPluginAndStopAtSidechainsAndEmptyPlugins) {
    // In the first rack the EQ 2 lies between plugins 1 and 3 and is carried along, while the
    // sidechain compressor 4 cuts the run and leaves 5 alone. In the second the EQs at both ends
    // are trimmed off. In the third the plugin without text cuts 1 from 3, and a rack with no
    // plugin yields no run.
    const struct {
        std::vector<NodeShadow> rack;
        std::vector<Ids> runs;
    } cases[] = {
        {{shadow(1, kPlugin, "A"), shadow(2, kEq), shadow(3, kPlugin, "B"), shadow(4, kSidechainCompressor),
          shadow(5, kPlugin, "C")},
         {{1, 2, 3}, {5}}},
        {{shadow(1, kEq), shadow(2, kPlugin, "A"), shadow(3, kEq)}, {{2}}},
        {{shadow(1, kPlugin, "A"), shadow(2, kPlugin), shadow(3, kPlugin, "B")}, {{1}, {3}}},
        {{shadow(1, kEq), shadow(2, kEq)}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(runIds(findCandidateRuns(c.rack)), c.runs);
}

TEST(NodeStateRecords, CarryAtMost64ParametersAnd32BandsWithTheSetOnesMasked) {
    NodeShadow many = shadow(9, kEq);
    // Six parameters and eight bands over the limits. Band ids start at 1, so the last band that
    // fits, index 31, has id 32.
    many.params.assign(70, 0.25f);
    for (uint32_t k = 0; k < 40; ++k) many.bands.push_back({k + 1, 2, 1000.0f, 3.0f, 0.7f, uint8_t(k % 2)});
    NodeShadow sparse = shadow(10, kEq);
    // NaN stands for a parameter that was never set. Only index 10 is set, so the count is 11
    // while the mask has bit 10 alone, and the unset ones are sent as 0.
    sparse.params.assign(11, std::numeric_limits<float>::quiet_NaN());
    sparse.params[10] = 4.0f;
    // A negative monitor mode has no place in the unsigned field and must arrive as 0.
    sparse.monitorMode = -3;
    sparse.editorVisible = 1;

    std::vector<NodeStateRecord> records(2);
    // Id 77 is in no rack. It is skipped without using up a record, so node 10 lands in records[1]
    // and both fit a buffer of two.
    ASSERT_EQ(fillNodeStateRecords({many, sparse}, {9, 77, 10}, records.data(), 2), 2);
    EXPECT_EQ(records[0].paramCount, 64u);
    EXPECT_EQ(records[0].paramMask, ~uint64_t{0});
    EXPECT_EQ(records[0].bandCount, 32u);
    EXPECT_EQ(records[0].bands[31].bandId, 32u);
    EXPECT_EQ(records[0].bands[31].present, 1u);
    EXPECT_EQ(records[1].paramCount, 11u);
    EXPECT_EQ(records[1].paramMask, uint64_t{1} << 10);
    EXPECT_EQ(records[1].params[9], 0.0f);
    EXPECT_EQ(records[1].params[10], 4.0f);
    EXPECT_EQ(records[1].monitorMode, 0u);
    EXPECT_EQ(records[1].editorVisible, 1u);
    EXPECT_EQ(records[1].bands[0].enabled, 1u) << "entries beyond the count keep the fresh values";
    EXPECT_EQ(records[1].bands[0].present, 0u);
}

TEST(NodeStateRecords, ARunOfFortyMembersSendsThirtyTwo) {
    std::vector<NodeShadow> rack;
    Ids members;
    for (uint32_t id = 1; id <= 40; ++id) {
        rack.push_back(shadow(id, kEq));
        members.push_back(id);
    }
    std::vector<NodeStateRecord> records(40);
    // The buffer has room for all 40, so the limit of 32 comes from the function and not from the
    // caller's count.
    EXPECT_EQ(fillNodeStateRecords(rack, members, records.data(), 40), 32);
    // Without a buffer nothing is written and the count is 0, whatever room the caller names.
    EXPECT_EQ(fillNodeStateRecords(rack, members, nullptr, 40), 0);
}

class RunPushes : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
        e->prepare(false);
        e->addDspNode(2, kEq, 5, 0, false);
        e->addDspNode(2, kPlugin, 6, 1, false);
        // The run hosts both nodes of channel 2 behind the fake link, so node 5 is member 0 and
        // node 6 is member 1.
        std::vector<RunRecord> runs{{0x40000005u, {5, 6}, &link}};
        e->setRackFromServer(2, std::move(runs), {});
    }
    // An id the shadow doesn't hold reads as not visible, so a true result also shows that the
    // node is there.
    bool editorVisible(uint32_t id) {
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        for (const NodeShadow& node : e->shadowRack(2))
            if (node.nodeId == id) return node.editorVisible != 0;
        return false;
    }
    SimEngine e;
    FakeSegmentLink link;
};

TEST_F(RunPushes, AChangedMemberPushesTheWholeRun) {
    // Only node 5 changes, yet the record of node 6 is posted with it: a post carries the full
    // member list, in run order.
    e->setNodeParam(2, 5, 3, 0.5f);
    ASSERT_EQ(link.posted.size(), 2u);
    EXPECT_EQ(link.posted[0].nodeId, 5u);
    EXPECT_EQ(link.posted[0].paramMask, uint64_t{1} << 3);
    EXPECT_EQ(link.posted[1].nodeId, 6u);
    EXPECT_EQ(link.postedOrder, 2);
}

TEST_F(RunPushes, EditorsTheChildClosedAreClosedInTheShadowOnceItHasTheNewestState) {
    e->setPluginEditorVisible(2, 6, true);
    link.mask = 0;
    link.applied = false;
    e->syncClosedEditors();
    EXPECT_TRUE(editorVisible(6)) << "the child may not have opened it yet";
    link.applied = true;
    // Node 6 is the second member, so its open editor shows as bit 1.
    link.mask = 0b10;
    e->syncClosedEditors();
    EXPECT_TRUE(editorVisible(6));
    link.mask = 0;
    e->syncClosedEditors();
    EXPECT_FALSE(editorVisible(6));
    ASSERT_EQ(link.posted.size(), 2u);
    // Closing the editor in the shadow also pushes the run again, so the child's newest state no
    // longer asks for the editor it closed.
    EXPECT_EQ(link.posted[1].editorVisible, 0u);
}

}  // namespace plugin_runs_test
