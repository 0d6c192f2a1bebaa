// When a plugin set is answered, on the held clock: a node set again while
// its new plugin loads is answered once the correction plays, after the set
// it corrects, without the rack waiting out the plugin no node wants; and
// every set is answered within 7 s of its request's arrival, however long
// it waited to be handled and whatever racks came before its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/server/set_answer_bound.h"
#include "tests/plugins/rebuild_rig.h"
#include "tests/support/manual_clock.h"

namespace set_answer_times_test {

namespace {

using namespace rebuild_rig;

constexpr uint16_t kPlugin = 41, kSidechainEq = 40;

struct ChainNode {
    uint32_t id;
    uint16_t type;
    const char* fixture;  // hosted before the sets; "" for none
};

// Channel 0 holds `chain`, its plugins loaded.
void build(Rig& rig, const std::vector<ChainNode>& chain) {
    for (const ChainNode& node : chain) rig.add(0, node.id, node.type, node.fixture);
    rig.rebuild(0);
    for (const ChainNode& node : chain)
        if (node.fixture[0]) {
            EXPECT_TRUE(waitUntil([&] { return rig.childLoaded(node.id); })) << "node " << node.id;
        }
}

// The answers queued to a client, in order.
std::vector<nlohmann::json> answersOf(EngineServer::ClientConn& conn) {
    std::lock_guard<std::mutex> lock(conn.outboxMutex);
    std::vector<nlohmann::json> read;
    for (const OutFrame& frame : conn.outbox) read.push_back(nlohmann::json::parse(frame.payload, nullptr, false));
    return read;
}

// The clock moved past each settle until `conn` has `count` answers, so that
// a test that failed leaves no set waiting.
void answerAll(EngineServer::ClientConn& conn, size_t count) {
    for (int move = 0; answersOf(conn).size() < count && move < 8; ++move) {
        TestClock::advanceMs(5001);
        waitUntil([&] { return answersOf(conn).size() >= count; }, std::chrono::seconds(2));
    }
}

// Each client was answered once, and ok.
void expectOneOkAnswerEach(const std::vector<std::shared_ptr<EngineServer::ClientConn>>& conns) {
    for (const auto& conn : conns) {
        const std::vector<nlohmann::json> answers = answersOf(*conn);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].value("ok", false), true) << answers[0].dump();
    }
}

// Holds the channel's driver before each plan, with the rack lock taken, as a
// machine too busy to make racks in time would hold it, until let go.
class HeldPlans {
public:
    explicit HeldPlans(Rig& rig) {
        rig.server.rebuilds.beforePlan = [this](int32_t) {
            std::unique_lock<std::mutex> lock(mutex);
            letGoNow.wait(lock, [&] { return open; });
        };
    }
    ~HeldPlans() { letGo(); }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        letGoNow.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable letGoNow;
    bool open = false;
};

}  // namespace

// Node 2 plays the gain; a client sets it to the hanging plugin and, while
// that loads, to another plugin or none. The clock never moves: the rack is
// planned again at once and both sets are answered, in their order, once
// the correction plays.
TEST(SetAnswerTimes, ACorrectionOfAHangingPluginDoesNotWaitForIt) {
    const struct {
        const char* name;
        std::string correction;
    } cases[] = {
        {"another plugin", kZamComp},
        {"the gain by another spelling", speltAgain(gain())},
        {"no plugin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        build(rig, {{2, kPlugin, "Gain"}});
        auto conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
        testing::internal::CaptureStderr();
        {
            ManualClock clock;
            handleRequestText(rig.server, conn, setPath(0, 2, hang()));
            ASSERT_TRUE(waitUntil([&] { return rig.rackLockFree() && rig.hostsOf(2) == std::vector{hang()}; }));
            handleRequestText(rig.server, conn, setPath(0, 2, c.correction));
            // Well within the time the hanging plugin's child takes to give up its load.
            EXPECT_TRUE(waitUntil([&] { return answersOf(*conn).size() == 2; }))
                << "the correction waited for the plugin it replaced";
            answerAll(*conn, 2);
        }
        testing::internal::GetCapturedStderr();
        const std::vector<nlohmann::json> answers = answersOf(*conn);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].value("path", ""), hang());
        EXPECT_EQ(answers[0].value("ok", false), true) << "replaced, not failed";
        EXPECT_EQ(answers[1].value("path", "?"), c.correction);
        EXPECT_EQ(answers[1].value("ok", false), true) << answers[1].dump();
        EXPECT_EQ(rig.installedPlugins(0)[2], c.correction);
    }
}

// A set read 1 s after a set of the hanging plugin, while that set's rack
// waits, reaches the server only at 4.9 s (its session held up meanwhile).
// Once the held clock stands 7 s after it was read, both are answered:
// whether its own rack follows the waiting one, or the waiting rack is
// planned again to hold it, or parts its run at the limit and takes it in.
TEST(SetAnswerTimes, EverySetIsAnsweredWithinSevenSecondsOfItsArrivalHoweverTheRacksFall) {
    const struct {
        const char* name;
        std::vector<ChainNode> chain;
        uint32_t lateNode;
    } cases[] = {
        {"another node's set, whose own rack follows", {{2, kPlugin, ""}, {10, kSidechainEq, ""}, {4, kPlugin, "Gain"}},
         4},
        {"the hanging plugin's node set again", {{2, kPlugin, ""}}, 2},
        {"its neighbour in the run set", {{2, kPlugin, ""}, {3, kPlugin, "Gain"}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        build(rig, c.chain);
        auto first = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
        auto late = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
        testing::internal::CaptureStderr();
        {
            ManualClock clock;
            handleRequestText(rig.server, first, setPath(0, 2, hang()));
            ASSERT_TRUE(waitUntil([&] { return rig.driverCaughtUp(0) && rig.hostsOf(2) == std::vector{hang()}; }));
            TestClock::advanceMs(1000);
            const int64_t arrived = qpcNow();
            TestClock::advanceMs(3900);
            handleRequestText(rig.server, late, setPath(0, c.lateNode, speltAgain(hang())), arrived);
            TestClock::advanceMs(7000 - 3900);
            ASSERT_EQ(qpcNow(), arrived + 7000 * kTicksPerMs);
            EXPECT_TRUE(waitUntil([&] { return answersOf(*first).size() == 1 && answersOf(*late).size() == 1; }))
                << "a set still waits 7 s after it arrived";
            answerAll(*first, 1);
            answerAll(*late, 1);
        }
        testing::internal::GetCapturedStderr();
        expectOneOkAnswerEach({first, late});
    }
}

// Node 2 plays a hanging plugin's load; half a second later another client
// sets node 4, in a stretch of its own, which only the next rack holds. The
// rack being made, whose own limit is 4 s from the first set, ends its wait
// 2 s after the second set arrived, so that the next rack begins in time to
// start its child and answer within the bound.
TEST(SetAnswerTimes, ARackBeingMadeMakesWayForAnEditOnlyTheNextRackHolds) {
    Rig rig;
    build(rig, {{2, kPlugin, ""}, {10, kSidechainEq, ""}, {4, kPlugin, "Gain"}});
    auto first = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    auto late = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        handleRequestText(rig.server, first, setPath(0, 2, hang()));
        ASSERT_TRUE(waitUntil([&] { return rig.driverCaughtUp(0) && rig.hostsOf(2) == std::vector{hang()}; }));
        TestClock::advanceMs(500);
        handleRequestText(rig.server, late, setPath(0, 4, speltAgain(gain())));
        TestClock::advanceMs(kMakeWayWithinMs + 1);
        EXPECT_TRUE(waitUntil([&] { return answersOf(*first).size() == 1 && answersOf(*late).size() == 1; }))
            << "the rack being made held the next one back past its share of the bound";
        answerAll(*first, 1);
        answerAll(*late, 1);
    }
    testing::internal::GetCapturedStderr();
    expectOneOkAnswerEach({first, late});
    EXPECT_EQ(rig.installedPlugins(0)[4], speltAgain(gain()));
}

// The channel's driver is held before it plans the set's rack, as a machine
// too busy to make racks in time would hold it, with the rack lock taken.
// At its bound the set is answered as it stands (not loaded yet: started),
// and a refused set queued behind it follows in its order. Once the rack is
// installed, the set is not answered again and its plugin takes the state it
// was sent with.
TEST(SetAnswerTimes, ASetWhoseRackIsHeldUpIsAnsweredAsItStandsAtItsBound) {
    Rig rig;
    build(rig, {{2, kPlugin, "Gain"}, {4, kPlugin, ""}});
    auto conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    HeldPlans held(rig);
    const std::string other = speltAgain(gain());
    nlohmann::json set = nlohmann::json::parse(setPath(0, 2, other));
    set["state"] = "AAAA";
    const std::string noPlugin = "/nowhere/none.vst3";
    std::string lines;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        ManualClock clock;
        handleRequestText(rig.server, conn, set.dump());
        handleRequestText(rig.server, conn, setPath(0, 4, noPlugin));
        TestClock::advanceMs(kSetAnsweredWithinMs - kAnsweredAsItStandsMarginMs);
        EXPECT_TRUE(waitUntil([&] { return answersOf(*conn).size() == 2; }))
            << "a set whose rack was held up was not answered at its bound";
        held.letGo();
        EXPECT_TRUE(waitUntil([&] { return rig.racksAtRest(0) && rig.childLoaded(2); }));
        lines = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    held.letGo();
    const std::vector<nlohmann::json> answers = answersOf(*conn);
    ASSERT_EQ(answers.size(), 2u) << "answered again once its rack was installed";
    EXPECT_EQ(answers[0].value("path", ""), other);
    EXPECT_EQ(answers[0].value("ok", false), true) << answers[0].dump();
    EXPECT_EQ(answers[1].value("path", ""), noPlugin);
    EXPECT_EQ(answers[1].value("ok", true), false) << answers[1].dump();
    EXPECT_EQ(rig.installedPlugins(0)[2], other);
    EXPECT_NE(lines.find("plugin state held node=2 "), std::string::npos) << lines;
}

// While the channel's driver is held before its plan with the rack lock
// taken, another client's set waits for that lock. Its bound, counted from
// its arrival, answers it as it stands all the same, after the set queued
// before it; once the lock is let go the set is made and not answered again.
TEST(SetAnswerTimes, ASetWaitingForTheRackLockIsAnsweredAtItsBound) {
    Rig rig;
    build(rig, {{2, kPlugin, "Gain"}, {4, kPlugin, ""}});
    auto first = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    auto waiting = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    HeldPlans held(rig);
    const auto owedOnChannel = [&] {
        ChannelRebuild& state = rig.server.rebuilds.of(0);
        std::lock_guard<std::mutex> lock(state.answerMutex);
        return state.owed.size();
    };
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::thread waitingSession;
    {
        ManualClock clock;
        handleRequestText(rig.server, first, setPath(0, 2, speltAgain(gain())));
        EXPECT_TRUE(waitUntil([&] { return !rig.rackLockFree(); }));
        waitingSession = std::thread([&] { handleRequestText(rig.server, waiting, setPath(0, 4, gain())); });
        EXPECT_TRUE(waitUntil([&] { return owedOnChannel() == 2; })) << "the waiting set took no turn";
        TestClock::advanceMs(kSetAnsweredWithinMs - kAnsweredAsItStandsMarginMs);
        EXPECT_TRUE(waitUntil([&] { return answersOf(*first).size() == 1 && answersOf(*waiting).size() == 1; }))
            << "a set waiting for the rack lock was not answered at its bound";
        EXPECT_FALSE(rig.rackLockFree()) << "answered only once the lock was let go";
        held.letGo();
        waitingSession.join();
        EXPECT_TRUE(waitUntil([&] { return rig.racksAtRest(0) && rig.childLoaded(4); }));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    held.letGo();
    if (waitingSession.joinable()) waitingSession.join();
    expectOneOkAnswerEach({first, waiting});
    EXPECT_EQ(rig.installedPlugins(0)[4], gain());
    EXPECT_EQ(owedOnChannel(), 0u);
}

// Past its limit a rack starts one new run and leaves the others to the next
// rack, which the channel's driver makes at once, stopping the runs they
// replace meanwhile: the states those runs' plugins carried are held for the
// runs the next rack starts.
TEST(SetAnswerTimes, PluginsWhoseRunsARackLeftToStartKeepTheirStates) {
    Rig rig;
    build(rig, {{2, kPlugin, "Gain"}, {3, kPlugin, "Gain"}, {10, kSidechainEq, ""}, {4, kPlugin, "Gain"},
                {5, kPlugin, "Gain"}});
    std::string lines;
    {
        ManualClock clock;
        // Each run gets a new neighbour, so that neither stays.
        for (uint32_t id : {3u, 5u}) rig.engine.attachPluginHost(0, int32_t(id), nullptr, speltAgain(gain()));
        bool first = true;
        rig.server.rebuilds.beforePlan = [&](int32_t) {
            if (std::exchange(first, false)) TestClock::advanceMs(5001);
        };
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        rig.rebuild(0);
        EXPECT_TRUE(waitUntil([&] {
            std::map<uint32_t, std::string> installed = rig.installedPlugins(0);
            return installed[2] == gain() && installed[4] == gain() && rig.childLoaded(2) && rig.childLoaded(4);
        })) << "the runs left to start were never started";
        lines = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    for (uint32_t id : {2u, 4u})
        EXPECT_NE(lines.find("plugin state held node=" + std::to_string(id) + " "), std::string::npos)
            << "node " << id << "\n" << lines;
    EXPECT_EQ(rig.installedPlugins(0)[3], speltAgain(gain()));
}

}  // namespace set_answer_times_test
