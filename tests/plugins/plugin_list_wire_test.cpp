// The plugin-list requests over the WebSocket of a running engine, scanning a
// folder of test plugins in real scan children. The engine's scan clock runs
// twice as fast, so a 20 s hang costs 10 s of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/engine_fixture.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/output_capture.h"
#include "tests/support/private_program.h"
#include "tests/support/ws_test_client.h"

namespace plugin_list_wire_test {

namespace {
using nlohmann::json;

const std::string kFixtures = VOCARI_FIXTURE_DIR;
// SetUp puts five files in the folder, four linked bundles and one junk file, so a fixture added
// there must raise the number in this text. waitForFinishedScans counts this exact line, newline
// included.
const std::string kFinished = "[vocari-engine] plugin scan finished: 5 file(s) examined\n";

// Each test gets a display, engine, plugin folder and client of its own, so it starts with no
// plugin list. Requests go through ask(), one at a time, and the engine's console output shows
// when a scan has ended. A failed ASSERT in SetUp keeps the test body from running.
class PluginListWire : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        folder = engine.home.file("vst3");
        std::filesystem::create_directories(folder);
        // The links give every bundle a path below the test's own folder, which is the path that
        // the entries and log lines are compared with.
        for (const char* name : {"VocariFixtureCrash", "VocariFixtureGain", "VocariFixtureHang", "VocariFixtureWindow"})
            std::filesystem::create_directory_symlink(kFixtures + "/" + name + ".vst3",
                                                      folder + "/" + name + ".vst3");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the engine starts.
        std::ofstream(folder + "/VocariFixtureJunk.vst3") << "not a plugin";
        // The crashing plugin's scan children leave their dump beside this copy.
        child = engine.startListening(
            {{"VOCARI_TEST_VST3_PATH", folder}, {"VOCARI_TEST_SCAN_CLOCK_SPEED", "2"}, {"DISPLAY", display.name()}},
            std::chrono::seconds(10), privateProgram(engine.home));
        ASSERT_TRUE(child);
        ASSERT_TRUE(client.open(9001));
    }

    std::string path(const std::string& name) const { return folder + "/" + name + ".vst3"; }

    // The first plugins_list message read after sending counts as the answer; nothing ties it to
    // the request. A caller must therefore not leave an earlier reply unread. An empty read
    // records a failure and returns null, so a silent engine cannot keep the loop going.
    json ask(const json& request) {
        EXPECT_TRUE(client.sendText(request.dump()));
        // The device list and other broadcasts may come first.
        for (;;) {
            const std::string text = client.readReply(10000);
            EXPECT_FALSE(text.empty()) << request.dump();
            if (text.empty()) return json();
            json answer = json::parse(text);
            if (answer["type"] == "plugins_list") return answer;
        }
    }
    json list() { return ask({{"type", "plugins_list"}}); }

    // The count runs over everything the engine has printed since it started: a test waits for 1
    // after its first scan and 2 after its second. Frames read here are dropped, so a caller has
    // to ask for the list again afterwards.
    bool waitForFinishedScans(size_t count) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (countOf(child->out(), kFinished) < count) {
            if (std::chrono::steady_clock::now() > due) return false;
            // The client reads while it waits, as a shell does: one that stops
            // reading for the length of a scan is let go by the server.
            WsFrame frame;
            if (!client.readFrame(frame, 50)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Gives null when no entry has exactly this path, which the tests use to show that a file is
    // no longer blocked.
    json blockedEntry(const json& message, const std::string& file) {
        for (const json& b : message["blocked"])
            if (b["path"] == file) return b;
        return json();
    }

    // A failed ASSERT in here returns from this helper only; the calling test records the failure
    // and runs on.
    void firstScan() {
        const json started = ask({{"type", "plugins_scan"}});
        EXPECT_EQ(started["type"], "plugins_list");
        EXPECT_EQ(started["supported"], true);
        // The folder from the environment is the only search path, so plugins installed on the
        // machine cannot change the counts.
        EXPECT_EQ(started["searchPaths"], json::array({folder}));
        ASSERT_TRUE(waitForFinishedScans(1)) << child->out();
    }

    // Members are destroyed in reverse order: the client first, then the child handle, the engine
    // fixture and last the display, so the display outlasts what was started on it.
    PrivateDisplay display;
    EngineFixture engine;
    std::string folder;
    std::unique_ptr<ChildProcess> child;
    WsTestClient client;
};

TEST_F(PluginListWire, AScanJudgesEveryFileAndASecondScanSkipsThem) {
    firstScan();
    const json done = list();
    EXPECT_EQ(done["scanning"], false);
    EXPECT_EQ(done["scanned"], 5);
    EXPECT_EQ(done["total"], 5);
    // While a scan runs this holds the path of the file being examined, which the test of requests
    // during a scan relies on.
    EXPECT_EQ(done["reading"], "");
    ASSERT_EQ(done["plugins"].size(), 1u) << done.dump();
    EXPECT_EQ(done["plugins"][0]["name"], "VocariFixtureGain");
    EXPECT_EQ(done["plugins"][0]["file"], path("VocariFixtureGain"));
    // One plugin and four blocked entries make up the five files: each file ends in just one of
    // the two lists.
    ASSERT_EQ(done["blocked"].size(), 4u) << done.dump();
    struct Expected {
        const char* name;
        const char* verdict;
        std::string detail;
    };
    // The limit is reported on the engine's own clock, so the text says 20 s although about 10 s
    // pass at double speed.
    const Expected expected[] = {
        {"VocariFixtureCrash", "crashed", "crashed while loading (exit code 0xC0000005)"},
        {"VocariFixtureHang", "timed-out", "stopped making progress for 20 s while loading"},
        {"VocariFixtureJunk", "not-a-plugin", "loaded, but exposes nothing vocari can host"},
        {"VocariFixtureWindow", "window", "waited on a window: \"fixture window\""},
    };
    for (const Expected& e : expected) {
        const json b = blockedEntry(done, path(e.name));
        EXPECT_EQ(b["verdict"], e.verdict) << e.name;
        EXPECT_EQ(b["detail"], e.detail) << e.name;
    }
    const std::string out = child->out();
    // The log line stops before the window's title, while the entry's detail keeps it: waited on a
    // window: "fixture window".
    const std::string windowSkipped =
        "[vocari-engine] plugin skipped (window): " + path("VocariFixtureWindow") + ": waited on a window\n";
    EXPECT_NE(out.find(windowSkipped + kFinished), std::string::npos) << "the finished line ends the scan's lines";
    ASSERT_TRUE(done.contains("state"));

    // Output up to here is cut away below, since the first scan printed the same lines and would
    // satisfy the search by itself.
    const size_t before = child->out().size();
    ask({{"type", "plugins_scan"}});
    ASSERT_TRUE(waitForFinishedScans(2)) << child->out();
    // Other engine lines may come before or after the scan's own.
    const std::string second = child->out().substr(before);
    // One joined text is searched for, so the four skipped lines must follow each other in path
    // order, Crash, Hang, Junk, Window, with the finished line straight after them. The gain
    // plugin has no line.
    EXPECT_NE(second.find(
              "[vocari-engine] plugin skipped (crashed): " + path("VocariFixtureCrash") +
                  ": crashed while loading (exit code 0xC0000005)\n"
                  "[vocari-engine] plugin skipped (timed-out): " + path("VocariFixtureHang") +
                  ": stopped making progress for 20 s while loading\n"
                  "[vocari-engine] plugin skipped (not-a-plugin): " + path("VocariFixtureJunk") +
                  ": loaded, but exposes nothing vocari can host\n" +
                  windowSkipped + kFinished),
              std::string::npos)
        << second;
    const json again = list();
    EXPECT_EQ(again["plugins"], done["plugins"]);
    EXPECT_EQ(again["blocked"], done["blocked"]);
    // The saved state is a text, so this asks for the same characters and not just an equal list.
    EXPECT_EQ(again["state"], done["state"]);
}

TEST_F(PluginListWire, RestoreRefusalsRoundTripAndTheVersionRule) {
    // Asked before any scan or restore: both lists are present but empty, and the state is left
    // out altogether.
    const json empty = list();
    EXPECT_EQ(empty["plugins"], json::array());
    EXPECT_EQ(empty["blocked"], json::array());
    EXPECT_FALSE(empty.contains("state"));

    struct Refusal {
        std::string state;
        std::string reason;
    };
    // Each reason is checked twice, in the reply's message and in the engine's log. Positions
    // count from 0: after three empty objects, the 5 is plugins[3].
    const Refusal refusals[] = {
        {"[]", "the kept list is a JSON array, not an object"},
        {R"({"version":-1})", "version -1 is outside 0 to 2147483647"},
        {R"({"version":2.5})", "version 2.5 is not a whole number"},
        {R"({"plugins":[{},{},{},5]})", "plugins[3] is a JSON number, not an object"},
        {R"({"plugins":[{"isInstrument":"x"}]})", "plugins[0].isInstrument is a JSON string, not true or false"},
    };
    for (const Refusal& r : refusals) {
        // A refusal is also of type plugins_list, which is why ask() can return it. It carries ok
        // and a message, whereas an accepted request has no ok at all.
        const json answer = ask({{"type", "plugins_restore"}, {"state", r.state}});
        EXPECT_EQ(answer["ok"], false) << r.state;
        EXPECT_EQ(answer["message"], "The request was refused: " + r.reason + ". Nothing changed.");
        EXPECT_EQ(answer["type"], "plugins_list");
        EXPECT_TRUE(child->waitForOutput("[wire] REFUSED plugins_restore: " + r.reason + "; nothing changed\n"))
            << r.state;
    }

    // Keys stand in alphabetical order without spaces, and Ä is not escaped, because the state in
    // the answer must equal this text character for character. The test creates none of the files
    // named here.
    const std::string kept =
        R"({"blocked":[{"detail":"d","path":"/p/c.vst3","verdict":"crashed"}],"files":[{"path":"/p/a.vst3","stamp":"1:2"}],)"
        R"("plugins":[{"category":"Fx","file":"/p/a.vst3","isInstrument":false,"manufacturer":"M","name":"Ä","numInputs":2,)"
        R"("numOutputs":2,"path":"/p/a.vst3","ref":"/p/a.vst3|00000001|00000002|Ä","uid":"VST3-Ä-1-1","version":"1"}],"version":4})";
    const json restored = ask({{"type", "plugins_restore"}, {"state", kept}});
    EXPECT_FALSE(restored.contains("ok"));
    EXPECT_EQ(restored["state"], kept);
    EXPECT_EQ(restored["plugins"][0]["name"], "Ä");
    const json back = ask({{"type", "plugins_restore"}, {"state", restored["state"]}});
    EXPECT_EQ(back["plugins"], restored["plugins"]);
    EXPECT_EQ(back["blocked"], restored["blocked"]);

    // The version decides what is kept: the timed-out entry of a version 2 list is dropped and
    // logged as retried, while the crashed entry of the version 4 list above stayed blocked.
    const json old = ask({{"type", "plugins_restore"},
                          {"state", R"({"version":2,"blocked":[{"path":"/p/t.vst3","verdict":"timed-out"}]})"}});
    EXPECT_EQ(old["blocked"], json::array());
    EXPECT_TRUE(child->waitForOutput(
        "[vocari-engine] plugin retried after the update (it was timed out under the old 20 s limit): /p/t.vst3\n"));

    // Unblocking a path that is not blocked is no error and gets the plain list back; a path that
    // is not a string is refused.
    const json unblocked = ask({{"type", "plugins_unblock"}, {"path", "/not/blocked.vst3"}});
    EXPECT_FALSE(unblocked.contains("ok"));
    const json badPath = ask({{"type", "plugins_unblock"}, {"path", 5}});
    EXPECT_EQ(badPath["ok"], false);
}

TEST_F(PluginListWire, UnblocksAndSavesDuringAScan) {
    firstScan();
    // Both slow files are examined again by the next scan.
    ask({{"type", "plugins_unblock"}, {"path", path("VocariFixtureHang")}});
    ask({{"type", "plugins_unblock"}, {"path", path("VocariFixtureWindow")}});
    // Only Hang and Window need a child now, and Hang comes first. Its wait leaves time for the
    // requests below.
    ask({{"type", "plugins_scan"}});

    std::vector<json> during;
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool unblockedCrash = false;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), due) << child->out();
        const json m = list();
        // If the scan ends between two polls, the loop would never see Window being read, so this
        // fails at once and does not run into the deadline.
        ASSERT_EQ(m["scanning"], true) << "the scan ended before the window's file was examined";
        during.push_back(m);
        // By the time Hang is read the walk has already passed Crash, so this scan does not
        // examine it again. The final list then shows whether the scan's end brings the entry
        // back. The reply u is not added to the recorded lists, so a state in it would not be
        // counted.
        if (!unblockedCrash && m["reading"] == path("VocariFixtureHang")) {
            const json u = ask({{"type", "plugins_unblock"}, {"path", path("VocariFixtureCrash")}});
            EXPECT_TRUE(blockedEntry(u, path("VocariFixtureCrash")).is_null()) << u.dump();
            unblockedCrash = true;
        }
        if (m["reading"] == path("VocariFixtureWindow")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more list after Window was seen: the state went out with an earlier reply and must not
    // come again.
    during.push_back(list());
    ASSERT_TRUE(unblockedCrash);
    // One save came while the scan ran (after the hang's verdict): its text went out once.
    size_t withState = 0;
    for (const json& m : during) withState += m.contains("state") ? 1 : 0;
    EXPECT_EQ(withState, 1u);
    EXPECT_FALSE(during.back().contains("state"));
    // A restore now would be replaced by the scan's end: it is refused.
    const std::string reason = "a plugin scan is running and would replace the restored list";
    const json whileScanning = ask({{"type", "plugins_restore"}, {"state", "{}"}});
    EXPECT_EQ(whileScanning["ok"], false);
    EXPECT_EQ(whileScanning["message"], "The request was refused: " + reason + ". Nothing changed.");
    EXPECT_EQ(whileScanning["scanning"], true);

    // The first scan's finished line is still in the output, so the second scan's end is the
    // second occurrence.
    ASSERT_TRUE(waitForFinishedScans(2)) << child->out();
    const json done = list();
    EXPECT_TRUE(blockedEntry(done, path("VocariFixtureCrash")).is_null()) << done.dump();
    // Both entries were removed before the scan, so these verdicts come from examining the files
    // again.
    EXPECT_EQ(blockedEntry(done, path("VocariFixtureHang"))["verdict"], "timed-out");
    EXPECT_EQ(blockedEntry(done, path("VocariFixtureWindow"))["verdict"], "window");
    // Four were blocked and Crash was taken out, which leaves Hang, Junk and Window.
    EXPECT_EQ(done["blocked"].size(), 3u);

}

}  // namespace

}  // namespace plugin_list_wire_test
