// Every plugin set is answered by one rule, from what the installed rack did
// for its node, and in its channel's send order: sets that need no rack of
// their own (the path the node plays, a path that cannot be a plugin, a
// cleared plugin) follow those still owed; a plugin whose child refused or
// exited is answered false however often it is set; a set whose node was
// removed, added again or not, did not fail; a rack that cannot be made
// fails the sets it held by name, and the channel goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/plugins/rebuild_rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace set_answer_rule_test {

namespace {

using namespace rebuild_rig;

constexpr uint16_t kPlugin = 41, kSidechainEq = 40;

std::string addPlugin(int32_t ch, uint32_t id) {
    return nlohmann::json{{"type", "dsp_add_node"}, {"channel", ch}, {"nodeId", id}, {"nodeType", kPlugin},
                          {"listPos", 64}}
        .dump();
}

// One client's connection: its requests are handled on this thread, as its
// session would, and its answers read back in the order they were queued.
struct OneClient {
    std::shared_ptr<EngineServer::ClientConn> conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);

    std::vector<nlohmann::json> answers() const {
        std::lock_guard<std::mutex> lock(conn->outboxMutex);
        std::vector<nlohmann::json> read;
        for (const OutFrame& frame : conn->outbox) read.push_back(nlohmann::json::parse(frame.payload, nullptr, false));
        return read;
    }
    // Moves the held clock past each settle limit until `count` answers came.
    bool awaitAnswers(size_t count) const {
        for (int move = 0; move < 6; ++move) {
            if (waitUntil([&] { return answers().size() >= count; }, std::chrono::seconds(move == 0 ? 20 : 5)))
                return true;
            TestClock::advanceMs(5001);
        }
        return answers().size() >= count;
    }
};

// The clock moved past each settle until every request of the rig is answered.
void answerAll(Rig& rig) {
    for (int move = 0; !rig.allAnswered() && move < 12; ++move) {
        TestClock::advanceMs(5001);
        waitUntil([&] { return rig.allAnswered(); }, std::chrono::seconds(2));
    }
}

// A request sent once the one before it reached the server: handled
// (answered, or its answer owed), or counted as an edit that waits for its rack.
Rig::Client& sendInTurn(Rig& rig, const std::string& text) {
    const uint64_t before = rig.editsPosted(0);
    Rig::Client& client = rig.request(text);
    EXPECT_TRUE(waitUntil([&] { return (client.handled || rig.editsPosted(0) > before) && rig.driverCaughtUp(0); }))
        << text;
    return client;
}

}  // namespace

// A set that waits for its rack, then sets of node 6 that need none: the
// path node 6 plays, paths that cannot be a plugin, and a cleared plugin.
// Each answer comes after the one sent before it, with what it asked.
TEST(SetAnswers, SetsThatNeedNoRackAreAnsweredInTheOrderTheyWereSent) {
    const TempDir dir;
    const std::string empty = dir.file("e.vst3");
    std::ofstream{empty};
    Rig rig;
    rig.add(0, 5, kPlugin);
    rig.add(0, 4, kSidechainEq);  // nodes 5 and 6 in children of their own
    rig.add(0, 6, kPlugin, "Gain");
    rig.rebuild(0);
    ASSERT_TRUE(waitUntil([&] { return rig.childLoaded(6); }));
    const struct {
        uint32_t node;
        std::string path;
        bool ok;
    } sent[] = {
        {5, hang(), true},  // still loading at the limit counts as started
        {6, gain(), true},
        {6, "/no/such/folder/bad.vst3", false},
        {6, empty, false},
        {6, "", true},
    };
    OneClient client;
    testing::internal::CaptureStderr();
    {
        ManualClock clock;
        for (const auto& set : sent) handleRequestText(rig.server, client.conn, setPath(0, set.node, set.path));
        EXPECT_TRUE(waitUntil([&] { return rig.driverCaughtUp(0); }));
        EXPECT_TRUE(client.awaitAnswers(std::size(sent)));
    }
    testing::internal::GetCapturedStderr();
    const std::vector<nlohmann::json> answers = client.answers();
    ASSERT_EQ(answers.size(), std::size(sent));
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE("set " + std::to_string(i) + ": " + answers[i].dump());
        EXPECT_EQ(answers[i].value("nodeId", 0u), sent[i].node);
        EXPECT_EQ(answers[i].value("path", "?"), sent[i].path);
        EXPECT_EQ(answers[i].value("ok", !sent[i].ok), sent[i].ok);
    }
}

// A plugin set twice, the second time before or after the first is answered,
// is answered the same both times: false for one whose child exits or that
// cannot be a plugin, true for one still loading at the limit. The second
// set restarts nothing.
TEST(SetAnswers, APluginSetTwiceIsAnsweredTheSameBothTimes) {
    const TempDir dir;
    const std::string empty = dir.file("e.vst3");
    std::ofstream{empty};
    const struct {
        const char* name;
        std::string path;
        bool ok;
    } plugins[] = {
        {"a plugin whose child crashes while loading", crash(), false},
        {"an empty e.vst3", empty, false},
        {"a plugin that never finishes loading", hang(), true},
    };
    for (const auto& plugin : plugins)
        for (const bool awaitFirst : {false, true}) {
            SCOPED_TRACE(std::string(plugin.name) + (awaitFirst ? ", set again once answered" : ", set twice at once"));
            Rig rig;
            ASSERT_TRUE([&] {
                rig.add(0, 2, kPlugin, "Gain");
                rig.rebuild(0);
                return waitUntil([&] { return rig.childLoaded(2); });
            }());
            OneClient client;
            testing::internal::CaptureStderr();
            {
                ManualClock clock;
                handleRequestText(rig.server, client.conn, setPath(0, 2, plugin.path));
                if (awaitFirst) {
                    EXPECT_TRUE(client.awaitAnswers(1));
                }
                const pid_t child = rig.childOf(2);
                handleRequestText(rig.server, client.conn, setPath(0, 2, plugin.path));
                EXPECT_TRUE(client.awaitAnswers(2));
                if (awaitFirst) {
                    EXPECT_EQ(rig.childOf(2), child) << "the second set restarted the plugin";
                }
            }
            testing::internal::GetCapturedStderr();
            const std::vector<nlohmann::json> answers = client.answers();
            ASSERT_EQ(answers.size(), 2u);
            for (const nlohmann::json& answer : answers) {
                EXPECT_EQ(answer.value("path", ""), plugin.path);
                EXPECT_EQ(answer.value("ok", !plugin.ok), plugin.ok) << answer.dump();
            }
        }
}

// Node 5 is set to the hanging plugin, node 6 too, then node 5 is removed
// while their rack waits, and perhaps added again under the same id and set
// to the gain: no set of node 5 failed, whatever came after it.
TEST(SetAnswers, ASetWhoseNodeWasRemovedDidNotFailWhetherItWasAddedAgainOrNot) {
    const struct {
        const char* name;
        std::vector<std::string> after;  // requests after the removal
    } cases[] = {
        {"removed", {}},
        {"removed and added again", {addPlugin(0, 5)}},
        {"removed, added again and set", {addPlugin(0, 5), setPath(0, 5, gain())}},
        {"removed, added again and set to the same plugin", {addPlugin(0, 5), setPath(0, 5, hang())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.add(0, 5, kPlugin);
        rig.add(0, 6, kPlugin);
        rig.rebuild(0);
        testing::internal::CaptureStderr();
        {
            ManualClock clock;
            sendInTurn(rig, setPath(0, 5, hang()));
            sendInTurn(rig, setPath(0, 6, hang()));
            sendInTurn(rig, removeNode(0, 5));
            for (const std::string& request : c.after) sendInTurn(rig, request);
            answerAll(rig);
        }
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rig.allAnswered());
        for (const auto& client : rig.clients) {
            const nlohmann::json answer = Rig::answerOf(*client);
            if (answer.is_null()) continue;  // a rack edit, answered by returning
            EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
        }
    }
}

// A rack that throws while it is made (here through the test's seam, as a
// failed allocation would) fails the sets it held with an answer naming the
// error; the edit waiting for it returns, and the channel's next set is
// answered by a rack that plays.
TEST(SetAnswers, ARackThatCannotBeMadeFailsItsSetsByNameAndTheChannelGoesOn) {
    const struct {
        const char* name;
        std::function<void()> failure;
        std::string named;
    } cases[] = {
        {"an exception", [] { throw std::runtime_error("no room for the plan"); }, "no room for the plan"},
        {"something that is no exception", [] { throw 7; }, "an unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.add(0, 2, kPlugin);
        rig.rebuild(0);
        std::atomic<bool> failing{true};
        rig.server.rebuilds.beforePlan = [&](int32_t) {
            if (failing) c.failure();
        };
        OneClient client;
        testing::internal::CaptureStderr();
        {
            ManualClock clock;
            handleRequestText(rig.server, client.conn, setPath(0, 2, gain()));
            Rig::Client& edit = rig.request(addPlugin(0, 3));
            EXPECT_TRUE(client.awaitAnswers(1));
            EXPECT_TRUE(waitUntil([&] { return edit.answered.load(); })) << "the edit waits for a rack that failed";
            failing = false;
            handleRequestText(rig.server, client.conn, setPath(0, 2, gain()));
            EXPECT_TRUE(client.awaitAnswers(2));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::vector<nlohmann::json> answers = client.answers();
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].value("ok", true), false);
        EXPECT_EQ(answers[0].value("message", ""),
                  "That plugin could not be started: making the rack of channel 0 failed (" + c.named + ").");
        EXPECT_NE(err.find("ch0: the rack could not be made (" + c.named + ")"), std::string::npos) << err;
        EXPECT_EQ(answers[1].value("ok", false), true) << answers[1].dump();
        EXPECT_TRUE(waitUntil([&] { return rig.childLoaded(2); }));
        EXPECT_EQ(rig.installedPlugins(0)[2], gain());
    }
}

}  // namespace set_answer_rule_test
