// A client puts the test gain plugin into channel 0's rack of the built
// engine over the wire, fails to replace it with what is no plugin, reads its
// state back and removes it again; the engine's children are watched through /proc.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/plugins/link_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_client.h"

namespace plugin_wire_test {

namespace {

// The command lines of the live children of `parent`, arguments joined by spaces.
std::vector<std::string> childCommandLines(pid_t parent) {
    std::vector<std::string> lines;
    DIR* proc = opendir("/proc");
    if (!proc) return lines;
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status("/proc/" + pid + "/status");
        std::string line, state;
        pid_t ppid = -1;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0) state = line;
            if (line.rfind("PPid:", 0) == 0) ppid = pid_t(std::stol(line.substr(5)));
        }
        if (ppid != parent || state.find("zombie") != std::string::npos) continue;
        // Through the stream, not straight from its buffer: a process that
        // ends while it is read fails the read, and the buffer would throw.
        std::ifstream cmdline("/proc/" + pid + "/cmdline");
        std::ostringstream read;
        read << cmdline.rdbuf();
        std::string text = read.str();
        for (char& c : text)
            if (c == '\0') c = ' ';
        lines.push_back(text);
    }
    closedir(proc);
    return lines;
}

int childrenWith(pid_t parent, const std::string& option) {
    int n = 0;
    for (const std::string& line : childCommandLines(parent)) n += line.find(" " + option + " ") != std::string::npos;
    return n;
}

nlohmann::json replyOfType(WsTestClient& client, const std::string& type) {
    for (int i = 0; i < 50; ++i) {
        const std::string text = client.readReply(10000);
        if (text.empty()) break;
        nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        if (message.is_object() && message.value("type", "") == type) return message;
    }
    return {};
}

}  // namespace

TEST(PluginOverTheWire, APluginNodeIsHostedInOneChildKeepsItsStateAndLeavesWithTheNode) {
    hideDisplayFromChildren();
    EngineFixture fixture;
    auto engineProcess = fixture.startListening();
    ASSERT_TRUE(engineProcess);
    ChildProcess& engine = *engineProcess;
    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    const std::string gain = fixturePlugin("VocariFixtureGain");
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_add_node","channel":0,"nodeId":5,"nodeType":41})"));
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_set_plugin","channel":0,"nodeId":5,"path":")" + gain + R"("})"));
    nlohmann::json result = replyOfType(client, "dsp_set_plugin_result");
    ASSERT_EQ(result.value("ok", false), true) << result.dump() << engine.err();
    EXPECT_TRUE(engine.waitForOutput("[vocari-engine] plugin set with NO saved state node=5"));
    // A plugin alone in the chain is a run of one node, hosted by one child;
    // its objects are the first the engine numbered, so no child came before it.
    std::vector<std::string> children;
    for (const std::string& line : childCommandLines(engine.pid()))
        if (line.find(" --run-") != std::string::npos) children.push_back(line);
    ASSERT_EQ(children.size(), 1u) << testing::PrintToString(childCommandLines(engine.pid()));
    const std::string names = "VocariPlugShm_" + std::to_string(engine.pid()) + "_0 Local\\VocariPlugEvt_" +
                              std::to_string(engine.pid()) + "_1";
    EXPECT_NE(children[0].find(" --run-segment Local\\" + names), std::string::npos) << children[0];
    EXPECT_TRUE(engine.waitForOutput("[vocari-engine] plugin latency node=5 claims=64 smp prepared="));

    ASSERT_TRUE(client.sendText(R"({"type":"dsp_set_plugin","channel":0,"nodeId":5,"path":")" + gain + R"("})"));
    result = replyOfType(client, "dsp_set_plugin_result");
    EXPECT_EQ(result.value("ok", false), true) << "the same plugin again changes nothing";
    EXPECT_EQ(childrenWith(engine.pid(), "--run-segment"), 1);

    // Named like plugins but none: refused at once, and the plugin playing stays in its child.
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe.vst3").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("empty.vst3"));
    for (const std::string& path : {dir.file("pipe.vst3"), dir.file("empty.vst3")}) {
        ASSERT_TRUE(client.sendText(R"({"type":"dsp_set_plugin","channel":0,"nodeId":5,"path":")" + path + R"("})"));
        result = replyOfType(client, "dsp_set_plugin_result");
        const nlohmann::json refused = {{"channel", 0}, {"message", "That plugin could not be started."},
                                        {"nodeId", 5}, {"ok", false}, {"path", path},
                                        {"type", "dsp_set_plugin_result"}};
        EXPECT_EQ(result, refused);
    }
    std::vector<std::string> stillRunning;
    for (const std::string& line : childCommandLines(engine.pid()))
        if (line.find(" --run-") != std::string::npos) stillRunning.push_back(line);
    EXPECT_EQ(stillRunning, children);

    ASSERT_TRUE(client.sendText(R"({"type":"dsp_plugin_state_get","channel":0,"nodeId":5})"));
    const nlohmann::json state = replyOfType(client, "dsp_plugin_state");
    EXPECT_EQ(state.value("ok", false), true) << state.dump();
    EXPECT_FALSE(state.value("state", "").empty());

    ASSERT_TRUE(client.sendText(R"({"type":"dsp_remove_node","channel":0,"nodeId":5})"));
    EXPECT_TRUE(waitUntil([&] { return childrenWith(engine.pid(), "--run-segment") == 0; }, std::chrono::seconds(5)))
        << "the run's child leaves once the rack no longer reaches it";
    engine.signal(SIGINT);
    ASSERT_TRUE(engine.wait());
}

}  // namespace plugin_wire_test
