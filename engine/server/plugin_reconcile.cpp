// The reconcile thread: every 100 ms it prints the plugin watchdog's lines
// and re-prepares hosted runs whose channel changed size, whose children
// could not prepare some node, or whose earlier attempts still wait.
#include <chrono>
#include <thread>

#include "engine/base/console_line.h"
#include "engine/base/heap_return.h"
#include "engine/core/audio_engine.h"
#include "engine/plugins/link_teardown.h"
#include "engine/server/engine_server.h"
#include "engine/server/plugin_block.h"

namespace {
constexpr uint32_t kStallChecks = 20;  // one check per pass: about 2 s
constexpr auto kPass = std::chrono::milliseconds(100);
// While links wait to be let go they are looked at between passes too: a
// rack is replaced as fast as children load, and the children it let go
// must not add up meanwhile.
constexpr auto kLettingGo = std::chrono::milliseconds(20);
}  // namespace

bool reportStuckPluginNodes(EngineServer& server) {
    std::vector<uint32_t> stalled;
    std::vector<std::string> windowLines;
    bool pending = false;
    {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        server.pluginHost.collectStalledNodes(stalled, kStallChecks);
        server.pluginHost.collectWindowReports(windowLines);
        pending = server.pluginHost.anyLoadUnpreparedPending();
    }
    for (uint32_t id : stalled)
        printOutLine("[vocari-engine] plugin node " + std::to_string(id) +
                     " has stopped responding -- its process is alive but has not run for ~2 s. Audio is passing"
                     " through it unprocessed.");
    for (const std::string& line : windowLines) printOutLine(line);
    return pending;
}

ChannelFormatFunction channelFormatOf(AudioEngine& engine) {
    return [&engine](int channel, int& block, int& channels) {
        if (channel > 6 || channel < 0) {
            block = 4096;
            channels = 0;
            return;
        }
        block = pluginBlockFrames(int32_t(engine.channelBlockFrames(uint32_t(channel))));
        channels = int(engine.channelPluginChannels(uint32_t(channel)));
    };
}

namespace {

// Frees the links retired by edits, however quiet the rack has become since
// (an idle pass would otherwise keep their children), and gives the heap's
// pages back: ending children frees their links' buffers and what their
// waiting threads held, which the heap would otherwise keep for good. The
// children are ended with no lock held, so no request waits for a child
// that takes its whole grace to leave.
void freeRetiredLinks(EngineServer& server) {
    std::vector<std::unique_ptr<WorkerProcessLink>> freed;
    {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        freed = server.pluginHost.takeFreeableLinks(server.engine->engineTick());
    }
    if (freed.empty()) return;
    endLinksTogether(freed, WorkerProcessLink::kStopWaitMs);
    returnFreeHeapToSystem();
}

}  // namespace

void EngineServer::reconcileLoop() {
    bool settledOnce = false, lastWaiting = false;
    uint64_t settledGeneration = 0;
    bool lettingGo = false;
    auto lastPass = std::chrono::steady_clock::now();
    while (running.load()) {
        std::this_thread::sleep_for(lettingGo ? kLettingGo : kPass);
        if (!engine) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastPass >= kPass) {
            reconcilePass(settledOnce, settledGeneration, lastWaiting);
            lastPass = now;
        } else {
            freeRetiredLinks(*this);
        }
        std::lock_guard<std::mutex> hostLock(pluginHostMutex);
        lettingGo = pluginHost.hasRetired();
    }
}

void EngineServer::reconcilePass(bool& settledOnce, uint64_t& settledGeneration, bool& lastWaiting) {
    const bool stuck = reportStuckPluginNodes(*this);
    const uint64_t generation = engine->rackShapeGeneration();
    freeRetiredLinks(*this);
    std::unique_lock<std::mutex> hostLock(pluginHostMutex);
    if (settledOnce && generation == settledGeneration && !lastWaiting && !stuck) return;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    uint32_t waiting = 0;
    const int count = pluginHost.reprepareAll(channelFormatOf(*engine), &waiting, &hostLock, now);
    hostLock.unlock();
    freeRetiredLinks(*this);
    lastWaiting = waiting > 0;
    if (!lastWaiting) {
        settledGeneration = generation;
        settledOnce = true;
    }
    if (count > 0)
        printOutLine("[EngineServer] rack shape changed: re-prepared " + std::to_string(count) + " plugin(s)");
}
