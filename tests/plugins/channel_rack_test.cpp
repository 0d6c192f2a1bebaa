// A channel's rack under several clients' edits: the installed rack plays
// until a rack whose new children have settled replaces it, edits that arrive
// meanwhile are held by the next rack, the children stay few, each set is
// answered for what happened to its plugin, and ending a child holds no
// request.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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
const std::string kZamComp = "/usr/lib/vst3/ZamComp.vst3";

std::string gain() { return fixturePlugin("VocariFixtureGain"); }
std::string hang() { return fixturePlugin("VocariFixtureHang"); }

// A fixture by another spelling: another plugin to the server.
std::string speltAgain(std::string path) {
    path.insert(path.rfind('/'), "/");
    return path;
}

std::string setPath(int32_t ch, uint32_t id, const std::string& path) {
    return nlohmann::json{{"type", "dsp_set_plugin"}, {"channel", ch}, {"nodeId", id}, {"path", path}}.dump();
}

std::string addNode(int32_t ch, uint32_t id, uint16_t type) {
    return nlohmann::json{{"type", "dsp_add_node"}, {"channel", ch}, {"nodeId", id}, {"nodeType", type},
                          {"listPos", 64}}
        .dump();
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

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
