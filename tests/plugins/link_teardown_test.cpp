// Hosting children end together: when their runs are retired and when the
// engine ends, every child is told to leave at once and those that do not are
// ended together, so the time taken does not grow with the number of children.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/teardown_log.h"
#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_host.h"
#include "engine/server/engine_server.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/ws_test_client.h"

namespace link_teardown_test {

namespace {

constexpr uint16_t kPlugin = 41;

// Ended and reaped: a child that ended but was not reaped still answers.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<pid_t> livePids(const std::vector<pid_t>& pids) {
    std::vector<pid_t> alive;
    for (pid_t pid : pids)
        if (!processGone(pid)) alive.push_back(pid);
    return alive;
}

// Every process whose parent is `parent`, ended ones not yet collected included.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status("/proc/" + pid + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0 && pid_t(std::stol(line.substr(5))) == parent)
                found.push_back(pid_t(std::stol(pid)));
    }
    closedir(proc);
    return found;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Ended, whether collected yet or not.
bool exitedOrGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

// Children of a program that never reads its link: told to stop, they stay
// until they are ended, so one after another each would cost its full wait.
TEST(EndingChildren, ChildrenThatNeverLeaveAreEndedTogetherWhenRetiredAndWhenTheHostEnds) {
    constexpr uint32_t kEach = 6;
    const std::string probe = builtProgram("vocari-worker-probe");
    auto host = std::make_unique<PluginHost>();
    std::vector<pid_t> retired, running;
    for (uint32_t id = 1; id <= 2 * kEach; ++id) {
        WorkerProcessLink* link = host->startPlugin(id, probe, "never|leaves", 480, 2, 48000, 0, 0);
        ASSERT_NE(link, nullptr);
        (id <= kEach ? retired : running).push_back(link->childPid());
    }
    for (uint32_t id = 1; id <= kEach; ++id) host->stopRunSoft(id);
    host->setRetireTick(10, 0);

    // One stop wait shared by all of them: one after another, six took twelve seconds.
    const auto retiring = std::chrono::steady_clock::now();
    host->retireLinks(12);
    const double retireMs = msSince(retiring);
    EXPECT_LT(retireMs, 2.0 * WorkerProcessLink::kStopWaitMs);
    EXPECT_EQ(livePids(retired), std::vector<pid_t>{}) << "every retired child is ended and reaped";
    EXPECT_EQ(livePids(running), running) << "the running ones are left alone";

    // The engine's end waits for no child's full stop wait.
    const auto ending = std::chrono::steady_clock::now();
    host.reset();
    EXPECT_LT(msSince(ending), 0.5 * WorkerProcessLink::kStopWaitMs);
    EXPECT_EQ(livePids(running), std::vector<pid_t>{});
}

// 64 nodes, each hosting the gain plugin in a child of its own, as a client
// setting them one by one leaves them; the engine ends as at Ctrl+C and
// reports each step of its teardown. Every child is told to leave before the
// end waits for any: the first child is stopped (a plugin stuck in its own
// code) and the grace is held still, yet all the others leave; one grace
// later the stopped one is ended too, and no child is left. How long the end
// takes is measured in bench/plugins/ending_children_bench.cpp.
TEST(EndingChildren, AnEngineHostingSixtyFourGainNodesEndsAtOnceAndLeavesNoChild) {
    constexpr uint32_t kNodes = 64;
    hideDisplayFromChildren();
    std::vector<std::string> lines;
    TeardownLog log;
    log.sinkContext = &lines;
    log.sink = [](void* context, const std::string& line) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    };
    auto engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                                std::vector<DeviceInfo>{});
    engine->prepare(false);
    engine->teardownLog = &log;
    auto server = std::make_unique<EngineServer>(0, "", "", engine.get());
    server->teardownLog = &log;

    const std::string program = builtProgram("vocari-engine");
    const std::string gain = fixturePlugin("VocariFixtureGain");
    std::vector<pid_t> children;
    for (uint32_t id = 1; id <= kNodes; ++id) {
        engine->addDspNode(0, kPlugin, id, int32_t(id), false);
        WorkerProcessLink* link =
            server->pluginHost.startPlugin(id, program, gain, 480, 2, 48000, engine->engineTick(), 0);
        ASSERT_NE(link, nullptr);
        engine->attachPluginHost(0, int32_t(id), link, gain);
        children.push_back(link->childPid());
    }
    const auto allLoaded = [&] {
        for (const PluginRun& run : server->pluginHost.runList())
            if (!run.link->isLoaded()) return false;
        return true;
    };
    ASSERT_TRUE(waitUntil(allLoaded, std::chrono::seconds(120)));
    // The host ends its children in the order it started them: the stopped
    // one is the first it waits for.
    const pid_t stopped = children.front();
    const std::vector<pid_t> others(children.begin() + 1, children.end());
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);

    log.begin("interrupted");
    std::atomic<bool> serverEnded{false};
    std::thread ending;
    {
        // The shared grace runs on the performance counter: installed here, it
        // stands still until the test moves it. No thread the teardown waits
        // for waits on it.
        ManualClock clock;
        ending = std::thread([&] {
            server.reset();
            serverEnded.store(true);
        });
        // Generous: these bounds only end a wait that would otherwise hang.
        EXPECT_TRUE(waitUntil([&] { return std::all_of(others.begin(), others.end(), exitedOrGone); },
                              std::chrono::seconds(120)))
            << "told one after another, the others wait behind the stopped child";
        EXPECT_FALSE(exitedOrGone(stopped)) << "the grace has not passed: the stopped child is not ended yet";
        TestClock::advanceMs(PluginHost::kEndGraceMs);
        EXPECT_TRUE(waitUntil([&] { return serverEnded.load(); }, std::chrono::seconds(120)));
    }
    ending.join();
    engine.reset();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("engine: driver handle closed"), std::string::npos) << lines.back();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.find("server: plugin children ended") != std::string::npos;
                           }),
              lines.end())
        << testing::PrintToString(lines);
    EXPECT_EQ(livePids(children), std::vector<pid_t>{});
}

// The engine program itself: Ctrl+C ends its hosted child and the job that
// held it before the engine exits, so nothing it started is left, not even an
// ended process waiting for someone to collect it.
TEST(EndingChildren, AnEngineEndedByCtrlCLeavesNoProcessItStarted) {
    hideDisplayFromChildren();
    EngineFixture fixture;
    auto engine = fixture.startListening();
    ASSERT_TRUE(engine);
    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_add_node","channel":0,"nodeId":5,"nodeType":41})"));
    ASSERT_TRUE(client.sendText(R"({"type":"dsp_set_plugin","channel":0,"nodeId":5,"path":")" +
                                fixturePlugin("VocariFixtureGain") + R"("})"));
    nlohmann::json result = nlohmann::json::object();
    for (int i = 0; i < 50 && result.value("type", "") != "dsp_set_plugin_result"; ++i) {
        const std::string text = client.readReply(10000);
        if (text.empty()) break;
        result = nlohmann::json::parse(text, nullptr, false);
        if (!result.is_object()) result = nlohmann::json::object();
    }
    ASSERT_EQ(result.value("ok", false), true) << result.dump() << engine->err();
    // The hosting child and the keeper of the job that holds it.
    const std::vector<pid_t> started = childrenOf(engine->pid());
    ASSERT_EQ(started.size(), 2u);

    engine->signal(SIGINT);
    ASSERT_TRUE(engine->wait());
    EXPECT_EQ(engine->exitCode(), 0);
    EXPECT_NE(engine->out().find("[vocari-engine] teardown server: plugin children ended: +"), std::string::npos)
        << engine->out();
    EXPECT_EQ(livePids(started), std::vector<pid_t>{});
}

}  // namespace link_teardown_test
