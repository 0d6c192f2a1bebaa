// A channel's rack under several clients' edits: the installed rack plays
// until a rack whose new children have settled replaces it, edits that arrive
// meanwhile are held by the next rack, the children stay few, each set is
// answered for what happened to its plugin, and ending a child holds no
// request.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugins/rebuild_rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace channel_rack_test {

namespace {

using namespace rebuild_rig;

constexpr uint16_t kPlugin = 41, kSidechainEq = 40;

std::string addNode(int32_t ch, uint32_t id, uint16_t type) {
    return nlohmann::json{{"type", "dsp_add_node"}, {"channel", ch}, {"nodeId", id}, {"nodeType", type},
                          {"listPos", 64}}
        .dump();
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

std::string stateGet(int32_t ch, uint32_t id) {
    return nlohmann::json{{"type", "dsp_plugin_state_get"}, {"channel", ch}, {"nodeId", id}}.dump();
}

// The state a read of the node answered, as sent; "" for none.
std::string stateRead(Rig& rig, int32_t ch, uint32_t id) {
    auto probe = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    handleRequestText(rig.server, probe, stateGet(ch, id));
    if (probe->outbox.empty()) return "";
    const nlohmann::json answer = nlohmann::json::parse(probe->outbox.front().payload, nullptr, false);
    return answer.value("ok", false) ? answer.value("state", "") : "";
}

// Children stopped (SIGSTOP) as plugins stuck in their own code, and let go
// on again however the test ends.
struct StoppedChildren {
    std::vector<pid_t> pids;
    void stop(pid_t pid) {
        if (kill(pid, SIGSTOP) == 0) pids.push_back(pid);
    }
    void resume() {
        for (pid_t pid : pids) kill(pid, SIGCONT);
        pids.clear();
    }
    ~StoppedChildren() { resume(); }
};

// The clock moved past each settle until every request is answered, so that
// a test that failed leaves no request waiting.
void answerAll(Rig& rig) {
    for (int move = 0; !rig.allAnswered() && move < 12; ++move) {
        TestClock::advanceMs(5001);
        waitUntil([&] { return rig.allAnswered(); }, std::chrono::seconds(2));
    }
}

// Children asked to leave are gone once the links let go are freed.
void freeLetGoLinks(Rig& rig) {
    waitUntil([&] {
        rig.pump();
        return rig.retiredLinks() == 0;
    });
}

// Node 2 of channel 0 plays the gain, its child loaded.
[[nodiscard]] bool gainLoadedOnNode2(Rig& rig) {
    rig.add(0, 2, kPlugin, "Gain");
    rig.rebuild(0);
    return waitUntil([&] { return rig.childLoaded(2); });
}

}  // namespace

// A second client's edit while a slow set's child loads neither installs
// that child early nor ends the plugin the node plays: the node keeps playing
// the gain until the set is answered.
TEST(ChannelRack, AnEditDuringASlowSetLeavesTheOldPluginPlayingUntilTheSetIsAnswered) {
    Rig rig;
    ASSERT_TRUE(gainLoadedOnNode2(rig));
    const pid_t gainChild = rig.childOf(2);
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        Rig::Client& set = rig.request(setPath(0, 2, hang()));
        ASSERT_TRUE(waitUntil([&] { return rig.rackLockFree() && rig.hostsOf(2) == std::vector{hang()}; }));
        Rig::Client& edit = rig.request(addNode(0, 3, kSidechainEq));
        ASSERT_TRUE(waitUntil([&] { return rig.rackLockFree() && (edit.answered || rig.editsPosted(0) == 3); }));
        for (int pass = 0; pass < 50; ++pass) {
            rig.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(alive(gainChild)) << "the gain's child ended before the set that replaces it was answered";
        EXPECT_EQ(rig.installedPlugins(0)[2], gain()) << "a rack whose plugin had not loaded was installed";
        EXPECT_FALSE(set.answered.load());
        TestClock::advanceMs(5001);
        EXPECT_TRUE(waitUntil([&] { return rig.allAnswered(); }));
        answerAll(rig);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Rig::answerOf(*rig.clients[0]).value("ok", false), true) << "a child still loading counts as started";
    EXPECT_EQ(rig.installedPlugins(0)[2], hang());
    freeLetGoLinks(rig);
    EXPECT_TRUE(waitUntil([&] { return !alive(gainChild); }));
}

// A client's set waits for its rack without holding the client: its next
// request is read and answered meanwhile, and the set's answer follows once
// the rack is installed.
TEST(ChannelRack, AClientsNextRequestIsAnsweredWhileItsSetWaitsForItsRack) {
    Rig rig;
    rig.add(0, 2, kPlugin);
    rig.rebuild(0);
    auto conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    const auto frames = [&] {
        std::lock_guard<std::mutex> lock(conn->outboxMutex);
        std::vector<std::string> texts;
        for (const OutFrame& frame : conn->outbox) texts.push_back(frame.payload);
        return texts;
    };
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        std::thread session([&] {
            handleRequestText(rig.server, conn, setPath(0, 2, hang()));
            handleRequestText(rig.server, conn, R"({"type":"ping"})");
        });
        EXPECT_TRUE(waitUntil([&] { return frames() == std::vector<std::string>{R"({"type":"pong"})"}; }))
            << "the client's ping waited for its set's rack";
        EXPECT_TRUE(waitUntil([&] { return rig.driverCaughtUp(0); }));
        TestClock::advanceMs(5001);
        EXPECT_TRUE(waitUntil([&] { return frames().size() == 2; }));
        for (int move = 0; move < 4 && frames().size() < 2; ++move) TestClock::advanceMs(5001);
        session.join();
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(frames()[1]).value("ok", false), true) << frames()[1];
}

// A client's sets of one channel are answered in the order it sent them,
// though the last needs no rack of its own (the rack being made already
// holds what it asks): answered at once, it overtook those still owed, and
// a client taking the newest answer for what plays was misled.
TEST(ChannelRack, AClientsSetsAreAnsweredInTheOrderItSentThem) {
    Rig rig;
    ASSERT_TRUE(gainLoadedOnNode2(rig));
    auto conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    const auto paths = [&] {
        std::lock_guard<std::mutex> lock(conn->outboxMutex);
        std::vector<std::string> answered;
        for (const OutFrame& frame : conn->outbox)
            answered.push_back(nlohmann::json::parse(frame.payload, nullptr, false).value("path", ""));
        return answered;
    };
    const std::vector<std::string> sent = {hang(), gain(), hang()};
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        const uint64_t before = rig.editsPosted(0);
        handleRequestText(rig.server, conn, setPath(0, 2, sent[0]));
        ASSERT_TRUE(waitUntil([&] { return rig.editsPosted(0) == before + 1 && rig.driverCaughtUp(0); }));
        handleRequestText(rig.server, conn, setPath(0, 2, sent[1]));
        handleRequestText(rig.server, conn, setPath(0, 2, sent[2]));
        for (int move = 0; move < 4 && paths().size() < sent.size(); ++move) {
            TestClock::advanceMs(5001);
            waitUntil([&] { return paths().size() == sent.size(); }, std::chrono::seconds(3));
        }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(paths(), sent);
}

// Four clients, each setting its own node every 100 ms without waiting:
// racks are installed while the storm lasts and a plugin's state can be read
// from what plays, the children the host holds stay a dozen at most (those
// asked to leave end on their own time), every set is answered, and each
// node then plays what its client set last.
TEST(ChannelRack, AStormOfSetsInstallsRacksAndKeepsTheChildrenFew) {
    constexpr uint32_t kNodes = 4;
    constexpr int kRounds = 60;
    Rig rig;
    for (uint32_t id = 1; id <= kNodes; ++id) {
        rig.add(0, id, kPlugin);
        rig.add(0, 100 + id, kSidechainEq);  // ends the stretch: each node runs in a child of its own
    }
    rig.rebuild(0);
    // The mix thread and the reconcile thread, as the engine runs them.
    std::atomic<bool> pumping{true};
    std::thread engineThreads([&] {
        while (pumping) {
            rig.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Joined however the body ends: an exception leaving it would otherwise
    // end the program at the thread's destructor, and say nothing of itself.
    struct JoinedAtExit {
        std::atomic<bool>& running;
        std::thread& thread;
        ~JoinedAtExit() {
            running = false;
            if (thread.joinable()) thread.join();
        }
    } joinedAtExit{pumping, engineThreads};
    size_t installs = 0, peak = 0, statesRead = 0, unaccounted = 0;
    std::map<uint32_t, std::string> lastInstalled = rig.installedPlugins(0);
    const auto sample = [&] {
        const Rig::HeldChildren children = rig.heldChildren();
        peak = std::max(peak, children.held);
        unaccounted = std::max(unaccounted, children.live - std::min(children.live, children.held + children.ending));
        std::map<uint32_t, std::string> now = rig.installedPlugins(0);
        if (now != lastInstalled) ++installs;
        lastInstalled = std::move(now);
        auto probe = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
        handleRequestText(rig.server, probe, R"({"type":"dsp_plugin_state_get","channel":0,"nodeId":1})");
        if (probe->outbox.empty()) {
            ADD_FAILURE() << "a state probe was not answered";
            return;
        }
        statesRead += nlohmann::json::parse(probe->outbox.front().payload).value("ok", false) ? 1 : 0;
    };
    const auto sampleUntilAnswered = [&] {
        return waitUntil([&] {
            sample();
            return rig.allAnswered();
        }, std::chrono::seconds(30));
    };
    {
        ManualClock clock;  // no settle ever passes its limit: racks are installed as their children load
        for (int round = 0; round < kRounds; ++round) {
            for (uint32_t id = 1; id <= kNodes; ++id)
                rig.request(setPath(0, id, (round + int(id)) % 2 ? gain() : kZamComp));
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_GE(installs, 2u) << "no rack was installed while the storm lasted";
        EXPECT_GE(statesRead, 1u) << "no probe found a plugin playing while the storm lasted";
        EXPECT_TRUE(sampleUntilAnswered());
        answerAll(rig);
        for (uint32_t id = 1; id <= kNodes; ++id) rig.request(setPath(0, id, gain()));
        EXPECT_TRUE(sampleUntilAnswered());
        answerAll(rig);
    }
    pumping = false;
    engineThreads.join();
    EXPECT_LE(peak, 12u) << "hosting children held for " << kNodes << " nodes";
    EXPECT_EQ(unaccounted, 0u) << "children that neither the host holds nor are being ended";
    size_t notOk = 0;
    for (const auto& client : rig.clients) notOk += Rig::answerOf(*client).value("ok", false) ? 0 : 1;
    EXPECT_EQ(notOk, 0u) << "of " << rig.clients.size() << " sets";
    for (uint32_t id = 1; id <= kNodes; ++id) {
        EXPECT_EQ(rig.installedPlugins(0)[id], gain()) << "node " << id;
        EXPECT_TRUE(waitUntil([&] { return rig.childLoaded(id); })) << "node " << id;
    }
    freeLetGoLinks(rig);
    EXPECT_LE(childrenOfThisProcess().live, size_t(kNodes));
}

// Two clients setting one node in turn, each awaiting its answer: a set
// that the other's later set replaced did not fail, and the children of
// racks overtaken this way do not pile up.
TEST(ChannelRack, SetsOvertakingEachOtherOnOneNodeAreAnsweredOkAndLeaveOneChild) {
    Rig rig;
    rig.add(0, 2, kPlugin, "Gain");
    rig.rebuild(0);
    std::vector<nlohmann::json> answers[2];
    size_t peak = 0, unaccounted = 0;
    std::atomic<int> running{2};
    const auto client = [&](int which) {
        for (int round = 0; round < 12; ++round) {
            const std::string path = (round + which) % 2 ? gain() : speltAgain(gain());
            auto conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
            handleRequestText(rig.server, conn, setPath(0, 2, path));
            Rig::awaitAnswer(*conn);
            answers[which].push_back(nlohmann::json::parse(conn->outbox.front().payload, nullptr, false));
        }
        --running;
    };
    std::thread first(client, 0), second(client, 1);
    while (running > 0) {
        rig.pump();
        const Rig::HeldChildren children = rig.heldChildren();
        peak = std::max(peak, children.held);
        unaccounted = std::max(unaccounted, children.live - std::min(children.live, children.held + children.ending));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first.join();
    second.join();
    size_t notOk = 0;
    for (const auto& list : answers)
        for (const nlohmann::json& answer : list) notOk += answer.value("ok", false) ? 0 : 1;
    EXPECT_EQ(notOk, 0u) << "of 24 sets";
    EXPECT_LE(peak, 4u) << "an installed child, one being made ready and those let go";
    EXPECT_EQ(unaccounted, 0u) << "children that neither the host holds nor are being ended";
    freeLetGoLinks(rig);
    EXPECT_EQ(childrenOfThisProcess().live, 1u);
}

// A set that arrives while the rack before it waits out its settle limit is
// answered within 7 s of its arrival, though its own plugin never loads
// either: the rack that holds it has a sooner limit.
TEST(ChannelRack, ASetBehindARackWaitingOutItsLimitIsAnsweredWithinSevenSeconds) {
    Rig rig;
    ASSERT_TRUE(gainLoadedOnNode2(rig));
    const uint64_t before = rig.editsPosted(0);
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        Rig::Client& first = rig.request(setPath(0, 2, hang()));
        ASSERT_TRUE(waitUntil([&] { return rig.editsPosted(0) == before + 1 && rig.driverCaughtUp(0); }));
        TestClock::advanceMs(500);
        Rig::Client& second = rig.request(setPath(0, 2, speltAgain(hang())));
        ASSERT_TRUE(waitUntil([&] { return rig.editsPosted(0) == before + 2; }));
        TestClock::advanceMs(4501);
        EXPECT_TRUE(waitUntil([&] { return first.answered && rig.driverCaughtUp(0); }));
        TestClock::advanceMs(1500);
        EXPECT_TRUE(waitUntil([&] { return second.answered.load(); }, std::chrono::seconds(5)))
            << "still waiting 6.5 s after it arrived";
        answerAll(rig);
        // Answered as it stood at its bound, its rack may still be on its way.
        EXPECT_TRUE(waitUntil([&] { return rig.racksAtRest(0); }));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Rig::answerOf(*rig.clients[0]).value("ok", false), true) << "replaced, not failed";
    EXPECT_EQ(Rig::answerOf(*rig.clients[1]).value("ok", false), true) << "a child still loading counts as started";
    EXPECT_EQ(rig.installedPlugins(0)[2], speltAgain(hang()));
}

// A child that no longer runs (stopped) takes its whole grace to end; the
// reconcile pass that ends it holds no lock another client's request takes.
TEST(ChannelRack, EndingAStoppedChildHoldsNoOtherClientsRequest) {
    Rig rig;
    ASSERT_TRUE(gainLoadedOnNode2(rig));
    const pid_t stopped = rig.childOf(2);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    Rig::Client& removal = rig.request(removeNode(0, 2));
    ASSERT_TRUE(waitUntil([&] { return removal.answered.load(); }));
    rig.passes(3);
    std::thread reconcile([&] {
        bool settled = false, waiting = false;
        uint64_t generation = 0;
        rig.server.reconcilePass(settled, generation, waiting);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pass is ending the child by now
    auto conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    const auto asked = std::chrono::steady_clock::now();
    handleRequestText(rig.server, conn, R"({"type":"dsp_plugin_state_get","channel":0,"nodeId":2})");
    const auto waited = std::chrono::steady_clock::now() - asked;
    reconcile.join();
    EXPECT_LT(waited, std::chrono::milliseconds(250)) << "the request waited for another client's child to end";
    EXPECT_FALSE(alive(stopped));
}

// A plugin that never finishes loading, between two that load: once it has
// passed the settle limit it is hosted alone, its neighbours play, and a
// later edit does not wait for it again.
TEST(ChannelRack, AHangingPluginLeavesTheGainAndZamCompBesideItPlaying) {
    Rig rig;
    for (uint32_t id : {1u, 2u, 3u}) rig.add(0, id, kPlugin);
    rig.rebuild(0);
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        Rig::Client& first = rig.request(setPath(0, 1, gain()));
        ASSERT_TRUE(waitUntil([&] { return first.answered.load(); }));
        Rig::Client& hung = rig.request(setPath(0, 2, hang()));
        ASSERT_TRUE(waitUntil([&] { return rig.editsPosted(0) == 3 && rig.driverCaughtUp(0); }));
        TestClock::advanceMs(5001);
        EXPECT_TRUE(waitUntil([&] { return hung.answered.load(); }));
        Rig::Client& third = rig.request(setPath(0, 3, kZamComp));
        EXPECT_TRUE(waitUntil([&] { return third.answered.load(); })) << "the hanging plugin was waited for again";
        answerAll(rig);
    }
    testing::internal::GetCapturedStderr();
    for (const auto& client : rig.clients) EXPECT_EQ(Rig::answerOf(*client).value("ok", false), true);
    const std::map<uint32_t, std::string> installed = rig.installedPlugins(0);
    EXPECT_EQ(installed, (std::map<uint32_t, std::string>{{1, gain()}, {2, hang()}, {3, kZamComp}}));
    EXPECT_TRUE(waitUntil([&] { return rig.childLoaded(1) && rig.childLoaded(3); }));
    EXPECT_NE(rig.childOf(1), rig.childOf(2));
    EXPECT_NE(rig.childOf(3), rig.childOf(2));
}

// A child that refuses its load, or exits while loading, has not started its
// plugin, and the set says so.
TEST(ChannelRack, ASetWhosePluginCannotLoadIsAnsweredNotOk) {
    const TempDir dir;
    const std::string empty = dir.file("e.vst3");
    std::ofstream{empty};
    for (const std::string& path : {empty, fixturePlugin("VocariFixtureCrash")}) {
        SCOPED_TRACE(path);
        Rig rig;
        ASSERT_TRUE(gainLoadedOnNode2(rig));
        testing::internal::CaptureStderr();
        Rig::Client& set = rig.request(setPath(0, 2, path));
        EXPECT_TRUE(waitUntil([&] { return set.answered.load(); }));
        testing::internal::GetCapturedStderr();
        const nlohmann::json answer = Rig::answerOf(set);
        EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
        EXPECT_EQ(answer.value("message", ""), "That plugin could not be started.");
    }
}

// A plugin child that stops answering holds only what asks it. Channel 0
// holds gain nodes 1, 3, 5 and 7, each in a child of its own (node 2, a
// plugin node with no plugin yet, and two sidechain EQs part them). Setting
// node 2 joins 1, 2 and 3 into one run, whose nodes carry their states into
// it: channel 0's driver asks nodes 1 and 3 for theirs. While it waits on a
// stopped child (the held clock keeps the order waiting, the child stays
// stopped), a set on channel 1 is answered and the states of working nodes
// are read, of both channels, one of them in the run being replaced.
TEST(ChannelRack, OneAndThreeStoppedChildrenBesideAnotherChannelsSetAndAStateRead) {
    const struct {
        const char* name;
        std::vector<uint32_t> stopped;
        std::vector<std::pair<int32_t, uint32_t>> reads;  // of working nodes
    } cases[] = {
        {"one stopped child", {1}, {{0, 7}, {0, 3}, {1, 11}}},
        {"three stopped children", {1, 3, 5}, {{0, 7}, {1, 11}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.add(0, 1, kPlugin, "Gain");
        rig.add(0, 2, kPlugin);
        rig.add(0, 3, kPlugin, "Gain");
        rig.add(0, 4, kSidechainEq);
        rig.add(0, 5, kPlugin, "Gain");
        rig.add(0, 6, kSidechainEq);
        rig.add(0, 7, kPlugin, "Gain");
        rig.add(1, 11, kPlugin, "Gain");
        rig.add(1, 12, kPlugin);
        rig.rebuild(0);
        rig.rebuild(1);
        for (uint32_t id : {1u, 3u, 5u, 7u, 11u})
            ASSERT_TRUE(waitUntil([&] { return rig.childLoaded(id); }, std::chrono::seconds(60))) << "node " << id;
        StoppedChildren stopped;
        for (uint32_t id : c.stopped) stopped.stop(rig.childOf(id));
        ASSERT_EQ(stopped.pids.size(), c.stopped.size());
        testing::internal::CaptureStderr();
        {
            ManualClock clock;
            const uint64_t before = rig.editsPosted(0);
            Rig::Client& held = rig.request(setPath(0, 2, hang()));
            ASSERT_TRUE(waitUntil([&] { return rig.editsPosted(0) == before + 1 && rig.driverCaughtUp(0); },
                                  std::chrono::seconds(60)));
            Rig::Client& other = rig.request(setPath(1, 12, gain()));
            std::vector<Rig::Client*> reads;
            for (const auto& [ch, id] : c.reads) reads.push_back(&rig.request(stateGet(ch, id)));
            const auto othersAnswered = [&] {
                return other.answered && std::all_of(reads.begin(), reads.end(), [](auto* r) { return r->answered.load(); });
            };
            EXPECT_TRUE(waitUntil(othersAnswered, std::chrono::seconds(60)));
            // Channel 0's driver still waits for the stopped children's states: it starts its new run after them.
            EXPECT_EQ(rig.hostsOf(2), std::vector<std::string>{}) << "the other clients were answered only once "
                                                                     "channel 0 had given up on its stopped children";
            EXPECT_FALSE(held.answered.load());
            stopped.resume();
            answerAll(rig);
        }
        testing::internal::GetCapturedStderr();
        const nlohmann::json otherAnswer = Rig::answerOf(*rig.clients[1]);
        EXPECT_EQ(otherAnswer.value("ok", false), true) << otherAnswer.dump();
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const nlohmann::json answer = Rig::answerOf(*rig.clients[2 + i]);
            EXPECT_EQ(answer.value("ok", false), true) << "node " << c.reads[i].second << ": " << answer.dump();
        }
    }
}

// The engine stopping gives up every order still waiting for a stopped
// child, so that its stop waits for neither a client's state read nor a
// driver reading the states its rack carries: the read is answered with no
// state and the set is answered. The held clock would keep both waiting.
TEST(ChannelRack, AStoppingEngineGivesUpWhatWaitsForAStoppedChild) {
    Rig rig;
    rig.add(0, 1, kPlugin, "Gain");
    rig.add(0, 2, kPlugin);
    rig.rebuild(0);
    ASSERT_TRUE(waitUntil([&] { return rig.childLoaded(1); }, std::chrono::seconds(60)));
    StoppedChildren stopped;
    stopped.stop(rig.childOf(1));
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        const uint64_t before = rig.editsPosted(0);
        Rig::Client& set = rig.request(setPath(0, 2, gain()));
        ASSERT_TRUE(waitUntil([&] { return rig.editsPosted(0) == before + 1 && rig.driverCaughtUp(0); }));
        Rig::Client& read = rig.request(stateGet(0, 1));
        std::atomic<bool> stoppedEngine{false};
        std::thread stopping([&] {
            rig.server.stop();
            stoppedEngine = true;
        });
        EXPECT_TRUE(waitUntil([&] { return stoppedEngine && set.answered && read.answered; }, std::chrono::seconds(60)));
        stopped.resume();  // what still waits, if anything, ends now
        stopping.join();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Rig::answerOf(*rig.clients[1]).value("ok", true), false);
}

// While a node's run is rebuilt, its state is read from what plays it: the
// old run's child while the new one, loaded, waits for the rest of its rack
// (another run's plugin never loads), then the state the new child is given
// until it has taken it, then the new child. The new child is stopped until
// it is to answer: a read asked of it before would find no state.
TEST(ChannelRack, AStateReadWhileItsNodesRunIsRebuiltIsServedByTheChildThatPlays) {
    Rig rig;
    rig.add(0, 1, kPlugin, "Gain");
    rig.add(0, 2, kPlugin);
    rig.add(0, 3, kSidechainEq);
    rig.add(0, 4, kPlugin);
    rig.rebuild(0);
    ASSERT_TRUE(waitUntil([&] { return rig.childLoaded(1); }, std::chrono::seconds(60)));
    const pid_t playing = rig.childOf(1);
    const std::string before = stateRead(rig, 0, 1);
    ASSERT_FALSE(before.empty());
    // Each read on a client thread of its own, as the server's would be, and
    // judged once it is answered.
    const auto readAnswered = [&](const char* when) {
        Rig::Client& read = rig.request(stateGet(0, 1));
        EXPECT_TRUE(waitUntil([&] { return read.answered.load(); }, std::chrono::seconds(60))) << when;
        const nlohmann::json answer = Rig::answerOf(read);
        EXPECT_EQ(answer.value("ok", false), true) << when << ": " << answer.dump();
        EXPECT_EQ(answer.value("state", ""), before) << when;
    };
    StoppedChildren stopped;
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        // One rack: node 1 joins node 2's gain in a new child, and node 4's plugin never loads.
        rig.engine.attachPluginHost(0, 2, nullptr, gain());
        rig.engine.attachPluginHost(0, 4, nullptr, hang());
        std::thread rebuilding([&] { rig.rebuild(0); });
        const bool newChildLoaded = waitUntil([&] { return rig.childOf(1) != playing && rig.childLoaded(1); },
                                              std::chrono::seconds(60));
        EXPECT_TRUE(newChildLoaded);
        if (newChildLoaded) stopped.stop(rig.childOf(1));
        EXPECT_EQ(rig.installedPlugins(0).count(2), 0u) << "the rack was installed before its limit";
        readAnswered("while the old child plays");
        TestClock::advanceMs(5001);
        rebuilding.join();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.installedPlugins(0)[1], gain());
    readAnswered("once the new child plays, before it took its state");
    stopped.resume();
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> hostLock(rig.server.pluginHostMutex);
        rig.server.pluginHost.reportLatency();
        return rig.server.pluginHost.pendingStates() == 0;
    }));
    readAnswered("from the new child");
}

// The engine stopping while clients post the first edits of channels joins
// every driver those edits started: one started after the stop looked would
// outlive the server. Each seeded schedule stops the engine the moment a
// chosen channel's edit is counted, when its driver is about to start.
TEST(ChannelRack, EditsPostedAsTheEngineStopsLeaveNoDriverRunning) {
    constexpr int32_t kChannels = int32_t(ChannelRebuilds::kChannels);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const int32_t stopAt = int32_t(random() % kChannels);
        Rig rig;
        for (int32_t ch = 0; ch < kChannels; ++ch) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
            rig.request(addNode(ch, uint32_t(10 + ch), kSidechainEq));
        }
        while (rig.editsPosted(stopAt) == 0) std::this_thread::yield();
        rig.server.stop();
        for (auto& client : rig.clients) client->thread.join();
        rig.clients.clear();
        std::vector<int32_t> outlived;
        {
            std::lock_guard<std::mutex> rackLock(rig.server.rackMutex);
            for (int32_t ch = 0; ch < kChannels; ++ch)
                if (rig.server.rebuilds.of(ch).driver.joinable()) outlived.push_back(ch);
        }
        // Joined here so that a failing schedule still ends the process cleanly.
        for (int32_t ch : outlived) rig.server.rebuilds.of(ch).driver.join();
        ASSERT_TRUE(outlived.empty()) << "the driver of channel " << outlived.front() << " outlived the stop";
    }
}

}  // namespace channel_rack_test
