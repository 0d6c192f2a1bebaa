// A channel's chain divided into hosted runs by the server's rebuild over a
// real engine whose mix passes the test drives: what runs in which child, the
// lines printed, states that follow a plugin, and re-prepares at a new size.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/control/plugin_runs.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/dsp/dsp_node.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/request_dispatch.h"
#include "tests/plugins/link_harness.h"
#include "tests/plugins/rebuild_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/manual_clock.h"

namespace run_rebuild_test {

namespace {

constexpr uint16_t kEq = 3, kLimiter = 6, kGain = 9, kSidechainEq = 40, kPlugin = 41;
constexpr uint32_t kRunKey = 0x40000000u;

class RunRebuild : public testing::Test {
protected:
    RunRebuild() : engine({}, {}, {}), server(0, "", "", &engine) {
        hideDisplayFromChildren();
        engine.prepare(false);
        server.pluginWorkerProgram = builtProgram("vocari-engine");
        publishChannelFormat(engine.published, 0, 480, 2);
    }
    ~RunRebuild() override { passes(3); }

    void add(uint32_t id, uint16_t type) {
        engine.addDspNode(0, type, id, 64, false);
        if (type == kPlugin) engine.attachPluginHost(0, int32_t(id), nullptr, fixturePlugin("VocariFixtureGain"));
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) runMixPass(engine.mixRecords(), context, false);
    }
    std::vector<uint32_t> liveIds() {
        passes(2);
        std::vector<uint32_t> ids;
        for (const auto& node : engine.mix.channels[0].rack)
            if (node) ids.push_back(node->nodeId);
        return ids;
    }
    const PluginRun* runOf(uint32_t id) {
        for (const PluginRun& run : server.pluginHost.runList())
            for (const auto& node : run.nodes)
                if (node.nodeId == id) return &run;
        return nullptr;
    }
    std::string rebuild() {
        testing::internal::CaptureStdout();
        {
            std::unique_lock<std::mutex> rackLock(server.rackMutex);
            server.rebuildChannelRuns(0, rackLock);
        }
        passes(3);
        return testing::internal::GetCapturedStdout();
    }

    AudioEngine engine;
    EngineServer server;
    MixThreadContext context;
};

}  // namespace

TEST_F(RunRebuild, PluginsAndTheNodesBetweenThemShareOneChildAndAPluginsStateFollowsItIntoTheNext) {
    add(1, kGain);
    add(2, kPlugin);
    add(3, kEq);
    add(4, kPlugin);
    add(5, kLimiter);
    engine.setNodeParam(0, 3, 0, 0.75f);
    engine.addEqBand(0, 3, 8, 1, 250.0f, -4.0f, 0.9f);

    const std::string first = rebuild();
    const PluginRun* run = runOf(2);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->nodes.size(), 3u);
    EXPECT_EQ(run->link->segmentCount(), 3u);
    EXPECT_NE(first.find("[vocari-engine] plugin latency node=2 (run total) claims="), std::string::npos) << first;
    EXPECT_NE(first.find(" smp prepared=240 fr reported="), std::string::npos) << first;
    EXPECT_EQ(liveIds(), (std::vector<uint32_t>{1, 2 | kRunKey, 5}));

    engine.removeDspNode(0, 4);
    const std::string second = rebuild();
    run = runOf(2);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->nodes.size(), 1u);
    EXPECT_EQ(liveIds(), (std::vector<uint32_t>{1, 2 | kRunKey, 3, 5})) << "the Eq runs in the engine again";
    const std::string heldLine = "[vocari-engine] plugin state held node=2 bytes=";
    const size_t held = second.find(heldLine);
    ASSERT_NE(held, std::string::npos) << second;
    const size_t from = held + heldLine.size();
    const std::string bytes = second.substr(from, second.find('\n', from) - from);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(server.pluginHostMutex);
        server.pluginHost.reportLatency();
        return server.pluginHost.pendingStates() == 0;
    }));
    const std::string delivered = testing::internal::GetCapturedStdout();
    EXPECT_NE(delivered.find("[vocari-engine] plugin state restored node=2 bytes=" + bytes + " OK"),
              std::string::npos)
        << delivered;

    std::lock_guard<std::mutex> lock(engine.control.engineMutex);
    const auto& shadow = engine.shadowRack(0);
    const auto eq = std::find_if(shadow.begin(), shadow.end(), [](const NodeShadow& n) { return n.nodeId == 3; });
    ASSERT_NE(eq, shadow.end());
    EXPECT_EQ(eq->params[0], 0.75f);
    ASSERT_EQ(eq->bands.size(), 1u);
    EXPECT_EQ(eq->bands[0].frequency, 250.0f);
}

TEST_F(RunRebuild, ReorderingARunKeepsItsChild) {
    add(2, kPlugin);
    add(4, kPlugin);
    rebuild();
    const PluginRun* run = runOf(2);
    ASSERT_TRUE(run);
    const pid_t pid = run->link->childPid();
    engine.reorderDspNode(0, 1, 0);
    rebuild();
    run = runOf(2);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->link->childPid(), pid);
    EXPECT_EQ(run->nodes.front().nodeId, 4u);
}

TEST_F(RunRebuild, AHalvedChannelBlockRePreparesTheRunOnce) {
    add(2, kPlugin);
    rebuild();
    ASSERT_TRUE(runOf(2));
    bool settled = false, waiting = false;
    uint64_t generation = 0;
    server.reconcilePass(settled, generation, waiting);  // the first pass always runs
    publishChannelFormat(engine.published, 0, 240, 2);
    testing::internal::CaptureStdout();
    server.reconcilePass(settled, generation, waiting);
    server.reconcilePass(settled, generation, waiting);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[PluginHost] node 2 on ch 0: re-prepared 240x2 -> 120x2\n"
              "[EngineServer] rack shape changed: re-prepared 1 plugin(s)\n");
}

TEST_F(RunRebuild, AStoppedChildIsReportedOnceByTheWatchdog) {
    add(2, kPlugin);
    rebuild();
    const PluginRun* run = runOf(2);
    ASSERT_TRUE(run);
    ASSERT_TRUE(waitUntil([&] { return run->link->isLoaded(); }));
    const pid_t pid = run->link->childPid();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a wake in flight lands first
    bool settled = false, waiting = false;
    uint64_t generation = 0;
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 45; ++pass) server.reconcilePass(settled, generation, waiting);
    const std::string out = testing::internal::GetCapturedStdout();
    kill(pid, SIGCONT);
    EXPECT_EQ(out,
              "[vocari-engine] plugin node 2 has stopped responding -- its process is alive but has not run for ~2 s. "
              "Audio is passing through it unprocessed.\n");
}

namespace {

size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
    return 0;
}

// Memory the process has freed and the heap keeps: blocks written and freed
// between small blocks that stay, so that the heap cannot shrink on its own.
struct FreedButKept {
    static constexpr size_t kBlock = 64 * 1024, kBlocks = 1024;  // 64 MB
    FreedButKept() {
        std::vector<void*> blocks;
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::malloc(kBlock));
            std::memset(blocks.back(), 1, kBlock);
            keepers.push_back(std::malloc(64));
        }
        for (void* block : blocks) std::free(block);
    }
    ~FreedButKept() {
        for (void* keeper : keepers) std::free(keeper);
    }
    std::vector<void*> keepers;
};

}  // namespace

// Ending children frees their links and whatever their threads held; the pass
// that frees them gives the heap's free pages back to the system, else the
// engine's memory only grows as children come and go.
TEST_F(RunRebuild, APassThatFreesRetiredLinksGivesTheHeapsFreePagesBack) {
    add(2, kPlugin);
    rebuild();
    ASSERT_TRUE(runOf(2));
    bool settled = false, waiting = false;
    uint64_t generation = 0;
    server.reconcilePass(settled, generation, waiting);
    engine.removeDspNode(0, 2);
    rebuild();
    ASSERT_TRUE(server.pluginHost.hasRetired());
    const FreedButKept freed;
    const size_t before = residentBytes();
    server.reconcilePass(settled, generation, waiting);
    EXPECT_FALSE(server.pluginHost.hasRetired());
    const size_t after = residentBytes();
    EXPECT_GT(before, after + FreedButKept::kBlock * FreedButKept::kBlocks * 3 / 4)
        << "resident before the pass " << before << " bytes, after it " << after;
}

// A plugin cleared from its node is not started again, and the node passes
// audio through in the engine as it was asked, without a line saying that
// nothing could host it, whether it had a child of its own or shared one.
TEST(RunRebuildClearing, APluginClearedFromItsNodeIsNotStartedAgainAndNothingSaysItFailed) {
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, uint16_t>> chain;
        uint32_t cleared;
        std::vector<uint32_t> live;  // the channel's nodes once it is cleared
    } cases[] = {
        {"alone in its child", {{2, kPlugin}}, 2, {2}},
        {"the first of two sharing a child", {{2, kPlugin}, {4, kPlugin}}, 2, {2, 4 | kRunKey}},
        {"the last of two sharing a child", {{2, kPlugin}, {4, kPlugin}}, 4, {2 | kRunKey, 4}},
        {"one of two with an Eq between them", {{2, kPlugin}, {3, kEq}, {4, kPlugin}}, 2, {2, 3, 4 | kRunKey}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild_rig::Rig rig;
        for (const auto& [id, type] : c.chain) rig.add(0, id, type, type == kPlugin ? "Gain" : "");
        rig.rebuild(0);
        ASSERT_EQ(rig.hostsOf(c.cleared), std::vector{fixturePlugin("VocariFixtureGain")});
        rig.engine.attachPluginHost(0, int32_t(c.cleared), nullptr, "");
        testing::internal::CaptureStderr();
        rig.rebuild(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(rig.hostsOf(c.cleared), std::vector<std::string>{});
        rig.passes(2);
        std::vector<uint32_t> live;
        for (const auto& node : rig.engine.mix.channels[0].rack)
            if (node) live.push_back(node->nodeId);
        EXPECT_EQ(live, c.live);
    }
}

// A plugin that never finishes loading keeps its set waiting for its child
// until the settle gives up; meanwhile another client's edit of the same
// channel and its ping are handled, and the edit's rebuild follows the set's.
TEST_F(RunRebuild, AnotherClientIsAnsweredWhileAPluginSetWaitsForItsChild) {
    add(1, kGain);
    engine.addDspNode(0, kPlugin, 2, 64, false);
    const auto setter = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    const auto editor = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    const std::string hang = fixturePlugin("VocariFixtureHang");
    std::atomic<bool> setAnswered{false};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        ManualClock clock;  // the settle's limit never comes until the test moves the clock
        std::thread setting([&] {
            handleRequestText(server, setter,
                              R"({"type":"dsp_set_plugin","channel":0,"nodeId":2,"path":")" + hang + R"("})");
            rebuild_rig::Rig::awaitAnswer(*setter);
            setAnswered = true;
        });
        // Its child is started, so the set is past its edit and waits for the child.
        const bool waiting = waitFor([&] {
            std::unique_lock<std::mutex> rackLock(server.rackMutex, std::try_to_lock);
            std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
            return rackLock.owns_lock() && server.pluginHost.linkOfNode(2) && !setAnswered;
        });
        EXPECT_TRUE(waiting) << "the rack lock stayed held while the set waited";
        handleRequestText(server, editor, R"({"type":"dsp_remove_node","channel":0,"nodeId":1})");
        handleRequestText(server, editor, R"({"type":"ping"})");
        EXPECT_FALSE(setAnswered.load()) << "the edit waited for the set";
        TestClock::advanceMs(5001);
        setting.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("[EngineServer] ch0: a rebuilt run did not settle in time; swapping anyway"),
              std::string::npos)
        << err;
    const auto payloads = [](EngineServer::ClientConn& client) {
        std::vector<std::string> texts;
        for (const OutFrame& frame : client.outbox) texts.push_back(frame.payload);
        return texts;
    };
    EXPECT_EQ(payloads(*editor), std::vector<std::string>{R"({"type":"pong"})"});
    const nlohmann::json answer = {{"channel", 0}, {"nodeId", 2}, {"ok", true}, {"path", hang},
                                   {"type", "dsp_set_plugin_result"}};
    EXPECT_EQ(payloads(*setter), std::vector<std::string>{answer.dump()});
    EXPECT_EQ(liveIds(), std::vector<uint32_t>{2 | kRunKey}) << "the removed node is gone from the live rack";
}

namespace {

using namespace rebuild_rig;

struct Node {
    int32_t channel;
    uint32_t id;
    uint16_t type;
    const char* fixture;  // hosted before the edits; "" for none
};

// One client's request, sent once the one before it reached the server.
struct Edit {
    std::string request;
};

}  // namespace

// Whatever the order of edits from several clients while a plugin's child
// loads (or never does, or crashes), each is answered within the settles of
// the racks it waits for (at most `moves` of the held clock), and once all are
// answered every node has exactly the plugin it was last given, a node
// removed or cleared has no child, and no child is left beyond one per run,
// running or unreaped. A plugin that did not load in time is hosted alone
// from then on, so that no later rack waits for it again.
TEST(RunRebuildInterleavings, EveryNodeEndsWithItsLastAnsweredPluginAndNoChildIsLeft) {
    const struct {
        const char* name;
        std::vector<Node> chain;
        std::vector<Edit> edits;
        int moves;                                    // of the held clock past the settle's limit
        std::vector<uint32_t> reapedWhileSettling;    // their children end before the clock moves
        std::map<uint32_t, const char*> expected;     // node: its plugin, "" for none
        size_t liveChildren;
    } cases[] = {
        {"a set beside the node whose plugin hangs follows the rack that waits for it",
         {{0, 2, kPlugin, ""}, {0, 3, kPlugin, ""}},
         {{setPlugin(0, 2, "Hang")}, {setPlugin(0, 3, "Gain")}},
         1, {}, {{2, "Hang"}, {3, "Gain"}}, 2},
        {"the node whose plugin hangs is removed while it loads",
         {{0, 2, kPlugin, ""}},
         {{setPlugin(0, 2, "Hang")}, {removeNode(0, 2)}},
         0, {}, {{2, ""}}, 0},
        {"a node in the loading run is cleared",
         {{0, 2, kPlugin, ""}, {0, 3, kPlugin, "Gain"}},
         {{setPlugin(0, 2, "Hang")}, {setPlugin(0, 3, "")}},
         1, {}, {{2, "Hang"}, {3, ""}}, 1},
        {"a plugin that crashes while it loads",
         {{0, 2, kPlugin, ""}},
         {{setPlugin(0, 2, "Crash")}},
         0, {}, {{2, "Crash"}}, 0},
        {"a plugin that crashes while it loads beside one that plays",
         {{0, 2, kPlugin, ""}, {0, 3, kPlugin, "Gain"}},
         {{setPlugin(0, 2, "Crash")}},
         0, {}, {{2, "Crash"}, {3, "Gain"}}, 1},
        {"another channel's node is removed while a plugin loads",
         {{0, 2, kPlugin, ""}, {1, 11, kPlugin, "Gain"}},
         {{setPlugin(0, 2, "Hang")}, {removeNode(1, 11)}},
         1, {11}, {{2, "Hang"}, {11, ""}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const Node& node : c.chain) rig.add(node.channel, node.id, node.type, node.fixture);
        rig.rebuild(0);
        rig.rebuild(1);
        std::map<uint32_t, pid_t> before;
        for (uint32_t id : c.reapedWhileSettling) {
            ASSERT_TRUE(waitUntil([&] { return rig.childLoaded(id); }));
            before[id] = rig.childOf(id);
        }
        testing::internal::CaptureStderr();
        {
            ManualClock clock;  // a child that never loads keeps its settle until the clock moves
            for (const Edit& edit : c.edits) {
                const uint64_t before = rig.editsPosted(0) + rig.editsPosted(1);
                Rig::Client& client = rig.request(edit.request);
                const bool arrived = waitUntil([&] {
                    return (client.answered || rig.editsPosted(0) + rig.editsPosted(1) > before) &&
                           rig.driverCaughtUp(0) && rig.driverCaughtUp(1);
                });
                EXPECT_TRUE(arrived) << edit.request;
            }
            for (uint32_t id : c.reapedWhileSettling)
                EXPECT_TRUE(waitUntil([&] {
                    rig.pump();
                    return kill(before[id], 0) != 0;
                })) << "node " << id << "'s child outlived its node while another channel's plugin loaded";
            for (int move = 0; move < c.moves; ++move) TestClock::advanceMs(5001);
            const bool answered = waitUntil([&] { return rig.allAnswered(); });
            EXPECT_TRUE(answered) << "a set still waited after " << c.moves << " settle(s)";
            for (int extra = 0; !rig.allAnswered() && extra < 8; ++extra) {
                TestClock::advanceMs(5001);
                waitUntil([&] { return rig.allAnswered(); }, std::chrono::seconds(2));
            }
        }
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(waitUntil([&] {
            rig.pump();
            std::lock_guard<std::mutex> hostLock(rig.server.pluginHostMutex);
            return !rig.server.pluginHost.hasRetired();
        }));
        for (const auto& [id, fixture] : c.expected) {
            const std::vector<std::string> want =
                fixture[0] ? std::vector{fixturePlugin(std::string("VocariFixture") + fixture)} : std::vector<std::string>{};
            EXPECT_EQ(rig.hostsOf(id), want) << "node " << id;
        }
        const HostingChildren children = childrenOfThisProcess();
        EXPECT_EQ(children.live, c.liveChildren);
        EXPECT_EQ(children.zombies, 0u);
    }
}

// A client's sets on another run of the channel, arriving while the first
// set's child loads, wait for the rack being made and are held by the next;
// the first set waits for its own rack only, and no later rack waits for its
// plugin again once it has passed the settle limit.
TEST(RunRebuildOwed, ASetIsAnsweredAfterItsOwnRackWhateverSetsArriveMeanwhile) {
    Rig rig;
    rig.add(0, 2, kPlugin);
    rig.add(0, 3, kSidechainEq);  // ends the stretch: node 4 runs in a child of its own
    rig.add(0, 4, kPlugin, "Gain");
    rig.rebuild(0);
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        Rig::Client& first = rig.request(withFixtures(setPlugin(0, 2, "Hang")));
        ASSERT_TRUE(waitUntil([&] { return rig.rackLockFree() && !rig.hostsOf(2).empty(); }));
        Rig::Client& cleared = rig.request(withFixtures(setPlugin(0, 4, "")));
        ASSERT_TRUE(waitUntil([&] { return rig.editsPosted(0) == 3 && rig.driverCaughtUp(0); }));
        EXPECT_FALSE(first.answered.load());
        EXPECT_FALSE(cleared.answered.load()) << "a rack was installed before its new child settled";
        TestClock::advanceMs(5001);
        EXPECT_TRUE(waitUntil([&] { return first.answered.load() && cleared.answered.load(); }))
            << "a set waited for more than the rack that held it";
        Rig::Client& gain = rig.request(withFixtures(setPlugin(0, 4, "Gain")));
        EXPECT_TRUE(waitUntil([&] { return gain.answered.load(); })) << "the hanging plugin was waited for again";
        Rig::Client& last = rig.request(withFixtures(setPlugin(0, 4, "Hang")));
        EXPECT_TRUE(waitUntil([&] { return rig.rackLockFree() && rig.hostsOf(4) == std::vector{fixturePlugin("VocariFixtureHang")}; }));
        EXPECT_FALSE(last.answered.load());
        TestClock::advanceMs(5001);
        EXPECT_TRUE(waitUntil([&] { return last.answered.load(); }));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.hostsOf(2), std::vector{fixturePlugin("VocariFixtureHang")});
    EXPECT_EQ(rig.hostsOf(4), std::vector{fixturePlugin("VocariFixtureHang")});
}

// The engine stopping ends a set's wait for a child that never loads at once,
// without the settle's limit coming.
TEST(RunRebuildStop, AStoppingEngineEndsTheWaitForChildren) {
    Rig rig;
    rig.add(0, 2, kPlugin);
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        Rig::Client& set = rig.request(withFixtures(setPlugin(0, 2, "Hang")));
        ASSERT_TRUE(waitUntil([&] { return rig.rackLockFree() && !rig.hostsOf(2).empty(); }));
        rig.server.stop();
        EXPECT_TRUE(waitUntil([&] { return set.answered.load(); }, std::chrono::seconds(2)));
        for (int extra = 0; !set.answered && extra < 4; ++extra) {
            TestClock::advanceMs(5001);
            waitUntil([&] { return set.answered.load(); }, std::chrono::seconds(2));
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("did not settle in time"), std::string::npos) << err;
}

}  // namespace run_rebuild_test
