// A stretch of adjacent plugins longer than one child takes is hosted in runs
// of at most 32 plugins, each in a child of its own: every set of the
// stretch is answered ok, and every plugin plays and answers its state.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/plugins/rebuild_rig.h"
#include "tests/support/manual_clock.h"

namespace long_stretch_test {

namespace {

using namespace rebuild_rig;

constexpr uint16_t kPlugin = 41;

// A state held for a plugin while its child loads is handed over by the
// level thread's latency pass, which the rig runs here, before it is read.
bool stateAnswered(Rig& rig, uint32_t id) {
    {
        std::lock_guard<std::mutex> hostLock(rig.server.pluginHostMutex);
        rig.server.pluginHost.reportLatency();
    }
    auto probe = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    handleRequestText(rig.server, probe,
                      R"({"type":"dsp_plugin_state_get","channel":0,"nodeId":)" + std::to_string(id) + "}");
    return !probe->outbox.empty() &&
           nlohmann::json::parse(probe->outbox.front().payload, nullptr, false).value("ok", false);
}

}  // namespace

TEST(LongStretches, AdjacentPluginsAreHostedInChildrenOfAtMostThirtyTwoAndAllPlay) {
    for (const uint32_t plugins : {32u, 33u, 40u, 64u}) {
        SCOPED_TRACE(std::to_string(plugins) + " adjacent plugins, set at once");
        Rig rig;
        for (uint32_t id = 1; id <= plugins; ++id) rig.add(0, id, kPlugin);
        rig.rebuild(0);
        bool answered = false;
        testing::internal::CaptureStdout();  // a line per set and per plugin
        {
            ManualClock clock;  // no rack passes its limit: each is installed once its children load
            for (uint32_t id = 1; id <= plugins; ++id) rig.request(setPath(0, id, gain()));
            answered = waitUntil([&] { return rig.allAnswered(); }, std::chrono::seconds(120));
            for (int move = 0; !rig.allAnswered() && move < 8; ++move) {
                TestClock::advanceMs(5001);
                waitUntil([&] { return rig.allAnswered(); }, std::chrono::seconds(5));
            }
        }
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(answered) << "a set waited for a settle limit";
        size_t notOk = 0;
        for (const auto& client : rig.clients) notOk += Rig::answerOf(*client).value("ok", false) ? 0 : 1;
        EXPECT_EQ(notOk, 0u) << "of " << plugins << " sets";
        std::set<const WorkerProcessLink*> children;
        {
            std::lock_guard<std::mutex> hostLock(rig.server.pluginHostMutex);
            for (uint32_t id = 1; id <= plugins; ++id) children.insert(rig.server.pluginHost.linkOfNode(id));
            for (const PluginRun& run : rig.server.pluginHost.runList()) EXPECT_LE(run.nodes.size(), 32u);
        }
        EXPECT_EQ(children.count(nullptr), 0u) << "a plugin node has no child";
        EXPECT_EQ(children.size(), (plugins + 31) / 32);
        std::map<uint32_t, std::string> everyGain;
        for (uint32_t id = 1; id <= plugins; ++id) everyGain[id] = gain();
        EXPECT_EQ(rig.installedPlugins(0), everyGain);
        // Each node once: a node that never plays fails the case, not a wait per node.
        std::vector<uint32_t> silent;
        for (uint32_t id = 1; id <= plugins && silent.empty(); ++id)
            if (!waitUntil([&] { return rig.childLoaded(id) && stateAnswered(rig, id); })) silent.push_back(id);
        EXPECT_EQ(silent, std::vector<uint32_t>{}) << "plugins that do not play or answer no state";
    }
}

}  // namespace long_stretch_test
