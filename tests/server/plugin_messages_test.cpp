// The plugin requests against a fake engine: their replies, refusals and the
// engine calls they make when no plugin child is involved.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/server/client_conn.h"
#include "tests/server/dispatch_fixture.h"
#include "tests/server/fake_rack_control.h"
#include "tests/support/child_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace plugin_messages_test {

namespace {
using Calls = std::vector<std::string>;
using Frames = std::vector<std::string>;

struct PluginMessages : DispatchFixture {
    FakeRackControl rack;
    PluginMessages() {
        server.rack = &rack;
        rack.nodes[{2, 5}] = 0;
        rack.nodes[{3, 9}] = 41;
    }
};
}  // namespace

TEST_F(PluginMessages, RefusedSetPluginRequestsEchoWhatWasSent) {
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {R"({"type":"dsp_set_plugin","channel":2,"nodeId":5,"path":"/a.vst3"})",
         R"({"channel":2,"message":"The request was refused: node 5 on channel 2 is not a VST plugin node. Nothing changed.","nodeId":5,"ok":false,"path":"/a.vst3","type":"dsp_set_plugin_result"})"},
        {R"({"type":"dsp_set_plugin","channel":3,"nodeId":9,"path":7})",
         R"({"channel":3,"message":"The request was refused: path is a JSON number, not a string. Nothing changed.","nodeId":9,"ok":false,"path":7,"type":"dsp_set_plugin_result"})"},
        {R"({"type":"dsp_set_plugin","channel":3,"nodeId":9,"state":[]})",
         R"({"channel":3,"message":"The request was refused: state is a JSON array, not a string. Nothing changed.","nodeId":9,"ok":false,"path":null,"type":"dsp_set_plugin_result"})"},
    };
    for (const auto& c : cases) {
        const HandledRequest h = handle(c.request);
        EXPECT_EQ(taken(*sender), Frames{c.reply});
        EXPECT_NE(h.out.find("[rack] REFUSED dsp_set_plugin: "), std::string::npos) << h.out;
    }
    EXPECT_EQ(rack.takeCalls(), Calls{});
}

// The node keeps its plugin's path while the plugin plays: one past the
// bound of a path is refused by name and limit and is not repeated.
TEST_F(PluginMessages, APathPastItsBoundIsRefusedWithoutAnEcho) {
    const HandledRequest h =
        handle(R"({"type":"dsp_set_plugin","channel":3,"nodeId":9,"path":")" + std::string(98302, '/') + "\"}");
    EXPECT_EQ(h.out, "[rack] REFUSED dsp_set_plugin: path is longer than 98301 bytes; nothing changed\n");
    EXPECT_EQ(taken(*sender),
              Frames{R"({"channel":3,"message":"The request was refused: path is longer than 98301 bytes. Nothing changed.","nodeId":9,"ok":false,"path":null,"type":"dsp_set_plugin_result"})"});
    EXPECT_EQ(rack.takeCalls(), Calls{});
}

TEST_F(PluginMessages, AnEmptyPathReleasesThePlugin) {
    handle(R"({"type":"dsp_set_plugin","channel":3,"nodeId":9,"path":""})");
    EXPECT_EQ(taken(*sender), Frames{R"({"channel":3,"nodeId":9,"ok":true,"path":"","type":"dsp_set_plugin_result"})"});
    EXPECT_EQ(rack.takeCalls(), Calls{R"(attachPluginHost 3 9 none "")"});
}

// Each would start a child that loads nothing, or that waits on a pipe, while
// the reply said the plugin plays, or answered false only once the child gave
// up: it is refused before the node is touched.
TEST_F(PluginMessages, APathThatNamesNoPluginIsAnsweredAsNotStartedAndChangesNothing) {
    server.pluginWorkerProgram = builtProgram("vocari-engine");  // a child could be started
    TempDir dir;
    std::ofstream(dir.file("ladspa.so")) << "\x7f" "ELF";
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_directory(dir.file("empty.vst3"));
    ASSERT_EQ(mkfifo(dir.file("pipe.vst3").c_str(), 0600), 0);
    std::ofstream{dir.file("e.vst3")};
    std::filesystem::create_directories(dir.file("text.vst3/Contents/x86_64-linux"));
    std::ofstream(dir.file("text.vst3/Contents/x86_64-linux/text.so")) << "not a module";
    const std::string paths[] = {
        dir.file("missing.vst3"),
        dir.file("ladspa.so"),
        dir.file("folder"),
        dir.file("missing.vst3") + "|00000001|ffffffff|Gain",
        dir.file("empty.vst3"),
        dir.file("pipe.vst3"),
        dir.file("e.vst3"),     // a file, where a child looks for a bundle's module
        dir.file("text.vst3"),  // a module that is no shared object
    };
    for (const std::string& path : paths) {
        const HandledRequest h =
            handle(R"({"type":"dsp_set_plugin","channel":3,"nodeId":9,"path":")" + path + "\"}");
        const nlohmann::json reply = {{"channel", 3}, {"message", "That plugin could not be started."},
                                      {"nodeId", 9}, {"ok", false}, {"path", path}, {"type", "dsp_set_plugin_result"}};
        EXPECT_EQ(taken(*sender), Frames{reply.dump()}) << path;
        EXPECT_EQ(rack.takeCalls(), Calls{}) << path;
        EXPECT_EQ(server.pluginHost.linkOfNode(9), nullptr) << path;
        EXPECT_EQ(h.out.find("NO saved state"), std::string::npos) << path;
    }
}

// A path that names no plugin file needs no rack: its set is answered while
// another client's edit holds the rack lock.
TEST_F(PluginMessages, APathThatNamesNoPluginIsJudgedWithoutTheRackLock) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe.vst3").c_str(), 0600), 0);
    std::atomic<bool> answered{false};
    std::unique_lock<std::mutex> held(server.rackMutex);
    std::thread setting([&] {
        handleRequestText(server, sender,
                          R"({"type":"dsp_set_plugin","channel":3,"nodeId":9,"path":")" + dir.file("pipe.vst3") + "\"}");
        answered = true;
    });
    EXPECT_TRUE(waitFor([&] { return answered.load(); }));
    held.unlock();
    setting.join();
    EXPECT_EQ(rack.takeCalls(), Calls{});
}

// The answer of a plugin set is queued once the rack lock is free: while the
// sender's full outbox holds it back, another client's rack edit and ping are
// handled.
TEST_F(PluginMessages, AnotherClientIsAnsweredWhileASetsAnswerWaitsForRoom) {
    ManualClock clock;      // the full outbox never ages into a client that stopped reading
    server.running = true;  // queuing is paced only while the server runs
    {
        std::lock_guard<std::mutex> lock(sender->outboxMutex);
        for (uint64_t seq = 1; seq <= kOutboxLimit; ++seq) sender->outbox.push_back(OutFrame{1, "{}", seq});
        sender->queuedSeq = kOutboxLimit;
        sender->oldestQueuedQpc = qpcNow();
    }
    std::atomic<bool> setAnswered{false}, otherAnswered{false};
    std::thread setting([&] {
        const PacedQueuing paced;
        handleRequestText(server, sender, R"({"type":"dsp_set_plugin","channel":3,"nodeId":9,"path":""})");
        setAnswered = true;
    });
    // The set has made its engine call; only its answer is left.
    ASSERT_TRUE(waitFor([&] { return rack.takeCalls() == Calls{R"(attachPluginHost 3 9 none "")"}; }));
    std::thread editing([&] {
        const PacedQueuing paced;
        handleRequestText(server, other, R"({"type":"dsp_remove_node","channel":2,"nodeId":5})");
        handleRequestText(server, other, R"({"type":"ping"})");
        otherAnswered = true;
    });
    EXPECT_TRUE(waitFor([&] { return otherAnswered.load(); }));
    EXPECT_FALSE(setAnswered.load());
    EXPECT_EQ(rack.takeCalls(), Calls{"removeDspNode 2 5"});
    EXPECT_EQ(taken(*other), Frames{R"({"type":"pong"})"});

    EXPECT_EQ(taken(*sender).size(), kOutboxLimit);
    sender->sentCond.notify_all();
    setting.join();
    editing.join();
    EXPECT_EQ(taken(*sender), Frames{R"({"channel":3,"nodeId":9,"ok":true,"path":"","type":"dsp_set_plugin_result"})"});
    server.running = false;
}

TEST_F(PluginMessages, StateReadsAnswerForTheNodeTheyName) {
    handle(R"({"type":"dsp_plugin_state_get","channel":3})");
    EXPECT_EQ(taken(*sender),
              Frames{R"({"channel":3,"message":"The request was refused: nodeId is missing. Nothing changed.","nodeId":null,"ok":false,"type":"dsp_plugin_state"})"});
    handle(R"({"type":"dsp_plugin_state_get","nodeId":9})");
    EXPECT_EQ(taken(*sender), Frames{R"({"channel":-1,"nodeId":9,"ok":false,"type":"dsp_plugin_state"})"})
        << "no child hosts the node";
}

TEST_F(PluginMessages, EditorRequestsReachTheEngineAndAnswerNothing) {
    handle(R"({"type":"dsp_plugin_editor","channel":3,"nodeId":9})");
    handle(R"({"type":"dsp_plugin_editor","channel":3,"nodeId":9,"visible":false})");
    EXPECT_EQ(taken(*sender), Frames{});
    EXPECT_EQ(rack.takeCalls(), (Calls{"setPluginEditorVisible 3 9 1", "setPluginEditorVisible 3 9 0"}));
}

}  // namespace plugin_messages_test
