/*
 * Exercises PluginHost directly, with real child processes but no engine server around it. The
 * tests start runs of nodes, rebuild a channel's runs from a plan, stop them and follow each link
 * until it is freed. A stopped run's link is kept as retired until a tick has been stamped for its
 * channel and two more have passed. Two plain tests at the end check the state digest and the text
 * of window reports.
 */
#include <gtest/gtest.h>

#include <signal.h>


#include "engine/plugins/plugin_host.h"
#include "engine/plugins/plugin_state_digest.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/manual_clock.h"

namespace plugin_host_test {

namespace {

constexpr uint16_t kEq = 3, kGain = 9;

vocari::SegmentNodeDesc builtIn(uint32_t id, uint16_t type = kEq) { return {id, type, false, "", false}; }

class HostRuns : public testing::Test {
protected:
    // Has to come before the first child is started, because a child takes its environment over at
    // its start.
    void SetUp() override { hideDisplayFromChildren(); }
    // Starts one run of built-in nodes with the sizes shared by these tests; the result is null
    // when the host refuses the run.
    WorkerProcessLink* segment(const std::vector<vocari::SegmentNodeDesc>& nodes, uint32_t channel = 0) {
        return host.startSegment(engine, nodes, 240, 2, 48000, 0, channel);
    }
    const std::string engine = builtProgram("vocari-engine");
    PluginHost host;
};

}  // namespace

TEST_F(HostRuns, ARetiredLinkIsFreedTwoTicksAfterItsStampAndNeverWhileUnstamped) {
    ASSERT_TRUE(segment({builtIn(5)}));
    // The run is gone from the host, but its link moves to the retired ones instead of being freed
    // at once.
    host.stopRunForced(5);
    ASSERT_EQ(host.retiredCount(), 1u);
    // However high the tick, a link without a stamp stays.
    host.retireLinks(1000);
    EXPECT_EQ(host.retiredCount(), 1u) << "unstamped";
    host.setRetireTick(10, 1);
    host.retireLinks(1000);
    EXPECT_EQ(host.retiredCount(), 1u) << "stamped for another channel's rack";
    // Stamped at 10 for its own channel 0, the link survives tick 11 and is freed at 12, which is
    // 10 + 2.
    host.setRetireTick(10, 0);
    host.retireLinks(11);
    EXPECT_EQ(host.retiredCount(), 1u);
    host.retireLinks(12);
    EXPECT_EQ(host.retiredCount(), 0u);
}

TEST_F(HostRuns, SegmentsNeverOverlapAndOversizedRunsAreRefusedSilently) {
    ASSERT_TRUE(segment({builtIn(5), builtIn(6)}));
    std::vector<vocari::SegmentNodeDesc> tooMany;
    // Ids 100 to 132 make 33 nodes, one more than a run may hold.
    for (uint32_t id = 100; id < 133; ++id) tooMany.push_back(builtIn(id));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(segment(tooMany));
    EXPECT_FALSE(segment({}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // Node 7 is free, but node 6 is hosted already, so the whole run is refused and node 7 is not
    // started alone.
    EXPECT_FALSE(segment({builtIn(7), builtIn(6)}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[PluginHost] refusing a run over node 6: another run already hosts it\n");
    EXPECT_EQ(host.runList().size(), 1u);
}

TEST_F(HostRuns, ASegmentFoundFirstShieldsItsNodeFromSoftStops) {
    // Node 5 ends up in two runs, this segment on channel 0 and a plugin run on channel 1. Lookups
    // by node return the one found first, the segment.
    WorkerProcessLink* run = segment({builtIn(5, kGain)});
    ASSERT_TRUE(run);
    WorkerProcessLink* second = host.startPlugin(5, engine, fixturePlugin("VocariFixtureGain"), 240, 2, 48000, 0, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(host.runList().size(), 2u);
    EXPECT_EQ(host.linkOfNode(5), run);
    int32_t channel = -1;
    ASSERT_TRUE(host.nodeRunChannel(5, channel));
    EXPECT_EQ(channel, 0);
    // The soft stop meets the segment first and leaves it, and it does not go on to the plugin run
    // behind it, so both remain.
    host.stopRunSoft(5);
    EXPECT_EQ(host.runList().size(), 2u) << "a segment run stops only by force";
    EXPECT_FALSE(host.nodePluginPathIs(77, ""));
    EXPECT_EQ(host.linkOfNode(77), nullptr);
}

TEST_F(HostRuns, RebuildKeepsMatchingChildrenReordersInPlaceAndReplacesChangedRuns) {
    const RunPlan plan{{builtIn(5), builtIn(6, kGain)}};
    WorkerProcessLink* first = segment(plan[0]);
    ASSERT_TRUE(first);
    const pid_t pid = first->childPid();

    std::vector<RunChange> started, stopped, reordered;
    EXPECT_FALSE(host.runsDiffer(0, plan));
    // The return value counts the runs started. A plan equal to what is running changes nothing
    // and reports nothing.
    EXPECT_EQ(host.rebuildRuns(engine, 0, plan, 240, 2, 48000, 0, &started, &stopped, &reordered), 0);
    EXPECT_TRUE(started.empty() && stopped.empty() && reordered.empty());

    // Same nodes in another order: the host reports a difference, but the rebuild starts no child
    // and returns 0.
    const RunPlan swapped{{builtIn(6, kGain), builtIn(5)}};
    EXPECT_TRUE(host.runsDiffer(0, swapped));
    EXPECT_EQ(host.rebuildRuns(engine, 0, swapped, 240, 2, 48000, 0, &started, &stopped, &reordered), 0);
    ASSERT_EQ(reordered.size(), 1u);
    EXPECT_EQ(reordered[0].link, first);
    // The run's own node list follows the new order, while link and process stay the same.
    EXPECT_EQ(host.runList()[0].nodes[0].nodeId, 6u);
    EXPECT_EQ(first->childPid(), pid) << "reordering keeps the child";

    RunPlan changed = swapped;
    // Index 1 is node 5 after the swap. Its id stays and only its type changes from 3 to 9, which
    // is enough to make the run a different one.
    changed[0][1].nodeType = kGain;
    reordered.clear();
    EXPECT_EQ(host.rebuildRuns(engine, 0, changed, 240, 2, 48000, 0, &started, &stopped, &reordered), 1);
    ASSERT_EQ(stopped.size(), 1u);
    // The stopped run is reported without a link, as the host has already retired it.
    EXPECT_EQ(stopped[0].link, nullptr);
    ASSERT_EQ(started.size(), 1u);
    // The old link is still held among the retired ones, so the new one cannot have been given the
    // same address.
    EXPECT_NE(started[0].link, first);
    EXPECT_EQ(host.retiredCount(), 1u);
}

// Starting children takes time a rack's limit counts: past the given time a
// rebuild starts one new run more and leaves the others of the plan for a
// later rebuild, keeping the runs it already had.
TEST_F(HostRuns, PastItsStartTimeARebuildStartsOneNewRunAndLeavesTheRest) {
    // Time stands still unless the test moves it, so the first case stays before its limit however
    // long the children take to start.
    const ManualClock clock;
    const struct {
        const char* name;
        int64_t startBy;
        size_t started;
        std::vector<uint32_t> deferred;  // the first node of each run left
    } cases[] = {
        {"before the time", qpcNow() + kTicksPerMs, 3, {}},
        {"past the time", qpcNow() - 1, 1, {7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginHost runs;
        ASSERT_TRUE(runs.startSegment(engine, {builtIn(5)}, 240, 2, 48000, 0, 0));
        // The first run is already hosted, so three are new. Past the time, only the run of node 6
        // starts, and those beginning with 7 and 8 are left.
        const RunPlan plan{{builtIn(5)}, {builtIn(6)}, {builtIn(7), builtIn(9, kGain)}, {builtIn(8)}};
        std::vector<RunChange> started, deferred;
        // The lists of stopped and reordered runs are optional; null is passed for both.
        const int count =
            runs.rebuildRuns(engine, 0, plan, 240, 2, 48000, 0, &started, nullptr, nullptr, c.startBy, &deferred);
        EXPECT_EQ(count, int(c.started));
        ASSERT_EQ(started.size(), c.started);
        EXPECT_EQ(started[0].nodes.front().nodeId, 6u);
        std::vector<uint32_t> left;
        for (const RunChange& run : deferred) {
            // No child was started for a run left for later, so there is no link to report.
            EXPECT_EQ(run.link, nullptr);
            left.push_back(run.nodes.front().nodeId);
        }
        EXPECT_EQ(left, c.deferred);
        // The kept run plus the new ones: 1 + 3 = 4 before the time, 1 + 1 = 2 past it.
        EXPECT_EQ(runs.runList().size(), 1 + c.started) << "the run it had is kept";
        EXPECT_EQ(runs.retiredCount(), 0u);
    }
}

TEST_F(HostRuns, AnEmptyPlanDiffersOnlyFromAChannelThatHasSegments) {
    EXPECT_FALSE(host.runsDiffer(0, {}));
    ASSERT_TRUE(segment({builtIn(5)}, 3));
    // Runs on channel 3 do not count for channel 0, whose empty plan still matches.
    EXPECT_FALSE(host.runsDiffer(0, {}));
    EXPECT_TRUE(host.runsDiffer(3, {}));
}

TEST_F(HostRuns, AStoppedChildIsReportedOnceAsStalledUntilItRunsAgain) {
    WorkerProcessLink* link = host.startPlugin(7, engine, fixturePlugin("VocariFixtureGain"), 240, 2, 48000, 0, 0);
    ASSERT_TRUE(link);
    ASSERT_TRUE(waitUntil([&] { return link->isLoaded(); }, std::chrono::seconds(30)));
    // SIGSTOP freezes the child without ending it, so the process still exists but serves nothing.
    ASSERT_EQ(kill(link->childPid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a wake in flight land
    std::vector<uint32_t> stalled;
    int reports = 0;
    for (int pass = 0; pass < 60; ++pass) {
        host.collectStalledNodes(stalled, 20);
        // Adds up over all passes: a node listed again on a later pass would push the sum past 1.
        reports += int(stalled.size());
        if (!stalled.empty()) {
            EXPECT_EQ(stalled, std::vector<uint32_t>{7});
        }
    }
    EXPECT_EQ(reports, 1);
    // Lets the child run again before the host is torn down, so that it can react to being
    // stopped.
    kill(link->childPid(), SIGCONT);
}

// Pins one known result, so a change to the digest on the host's side shows up here. A length of 0
// gives 0, whatever the pointer refers to.
TEST(StateDigest, MatchesTheChildsFunction) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(stateDigest(abc, 3), 0xE16801510DB89EFDull);
    EXPECT_EQ(stateDigest(abc, 0), 0u);
}

// A report holds position before size, while the line prints size first: 100, 200, 640, 480
// becomes 640x480 at 100,200. The last field chooses between the two screen wordings, negative
// positions keep their sign, and an unknown outcome such as 9 is printed by its number.
TEST(WindowReportLines, NameTheOutcomeAndThePlugin) {
    const struct {
        WindowReport report;
        const char* text;
    } cases[] = {
        {{7, 1, 100, 200, 640, 480, 1}, "[vocari-engine] plugin node 7 window opened: 640x480 at 100,200, on a screen (p)"},
        {{7, 1, -5, 0, 10, 20, 0}, "[vocari-engine] plugin node 7 window opened: 10x20 at -5,0, on no screen (p)"},
        {{7, 2, 0, 0, 0, 0, 0},
         "[vocari-engine] plugin node 7 window did not open: the plugin gave no window when asked for it (p)"},
        {{7, 3, 0, 0, 0, 0, 0}, "[vocari-engine] plugin node 7 window did not open: the plugin says it has no window (p)"},
        {{7, 9, 0, 0, 0, 0, 0}, "[vocari-engine] plugin node 7 window report not understood (outcome 9) (p)"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatWindowReport(7, "p", c.report), c.text);
}

}  // namespace plugin_host_test
