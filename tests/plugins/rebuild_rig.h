#pragma once
// An engine whose mix passes a test drives, its server, and clients whose
// requests run on threads of their own as a server's client threads would;
// with the fixtures' paths and the process's hosting children counted.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/audio_engine.h"
#include "engine/core/control/plugin_runs.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/plugins/link_teardown.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/request_dispatch.h"
#include "tests/plugins/hosting_children.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/private_program.h"
#include "tests/support/temp_dir.h"

namespace rebuild_rig {

inline std::string withFixtures(std::string text) {
    for (const char* name : {"Hang", "Crash", "Gain"}) {
        const std::string mark = std::string("%") + name + "%";
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), fixturePlugin(std::string("VocariFixture") + name));
    }
    return text;
}

// An engine whose mix passes the test drives, its server, and clients whose
// requests run on threads of their own as a server's client threads would.
struct Rig {
    Rig() : engine({}, {}, {}), server(0, "", "", &engine) {
        hideDisplayFromChildren();
        engine.prepare(false);
        server.pluginWorkerProgram = privateProgram(programFolder);
        for (uint32_t ch : {0u, 1u}) publishChannelFormat(engine.published, ch, 480, 2);
    }
    ~Rig() {
        for (auto& client : clients) client->thread.join();
        sessions.clear();
        passes(3);
    }

    struct Client {
        std::shared_ptr<EngineServer::ClientConn> conn = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
        std::thread thread;
        std::atomic<bool> handled{false};  // the handler returned: answered, or its answer owed
        std::atomic<bool> answered{false};
    };

    // A client that sends requests without waiting for their answers, on one
    // connection: its thread handles each once those before it were, as a
    // server's session reads them, and its answers queue on the one outbox.
    class Session {
    public:
        explicit Session(EngineServer& server) : thread([this, &server] { serve(server); }) {}
        ~Session() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                closing = true;
            }
            wake.notify_one();
            thread.join();
        }
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

        void send(const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(withFixtures(text));
                ++sentCount;
            }
            wake.notify_one();
        }
        // Every request sent has been handled: answered, or its answer owed.
        bool caughtUp() const {
            std::lock_guard<std::mutex> lock(mutex);
            return handledCount == sentCount;
        }
        std::vector<std::string> frames() const {
            std::lock_guard<std::mutex> lock(conn->outboxMutex);
            std::vector<std::string> texts;
            for (const OutFrame& frame : conn->outbox) texts.push_back(frame.payload);
            return texts;
        }

        const std::shared_ptr<EngineServer::ClientConn> conn =
            std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);

    private:
        void serve(EngineServer& server) {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                wake.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                const std::string text = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                handleRequestText(server, conn, text);
                lock.lock();
                ++handledCount;
            }
        }

        mutable std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::string> queue;
        bool closing = false;
        size_t sentCount = 0, handledCount = 0;
        std::thread thread;
    };

    Session& openSession() {
        sessions.push_back(std::make_unique<Session>(server));
        return *sessions.back();
    }

    void add(int32_t ch, uint32_t id, uint16_t type, const std::string& fixture = "") {
        engine.addDspNode(ch, type, id, 64, false);
        if (!fixture.empty())
            engine.attachPluginHost(ch, int32_t(id), nullptr, fixturePlugin("VocariFixture" + fixture));
    }
    void rebuild(int32_t ch) {
        std::unique_lock<std::mutex> rackLock(server.rackMutex);
        server.rebuildChannelRuns(ch, rackLock);
    }
    // Mix passes, and what they let go freed, as the engine's threads would:
    // else the mix thread's hand-back fills and it stops taking commands.
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            runMixPass(engine.mixRecords(), context, false);
            engine.drainRetired();
        }
    }
    // One mix pass, and the links it let go are freed, as the reconcile thread would.
    void pump() {
        passes(1);
        std::vector<std::unique_ptr<WorkerProcessLink>> freed;
        {
            std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
            freed = server.pluginHost.takeFreeableLinks(engine.engineTick());
            ending = freed.size();
        }
        endLinksTogether(freed, WorkerProcessLink::kStopWaitMs);
        ending = 0;
    }
    // The children the host holds (running, retired or launching), and those
    // the last pump is ending; none of this process's hosting children is
    // anything else.
    struct HeldChildren {
        size_t held = 0, ending = 0, live = 0;
    };
    HeldChildren heldChildren() {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);  // no launch is counted or taken meanwhile
        return {server.pluginHost.runList().size() + server.pluginHost.retiredCount() +
                    server.pluginHost.launchingCount(),
                ending.load(), childrenOfThisProcess().live};
    }
    // Edits of the channel the server has counted: a request past its edit
    // is waiting for a rack that holds it.
    uint64_t editsPosted(int32_t ch) { return server.rebuilds.of(ch).posted.load(); }
    // The channel's driver has begun the rack for the oldest edit waiting,
    // whose settle limit is set, or no edit waits: the held clock may move.
    bool driverCaughtUp(int32_t ch) {
        std::lock_guard<std::mutex> rackLock(server.rackMutex);
        const ChannelRebuild& state = server.rebuilds.of(ch);
        return state.preparing || state.installedThrough == state.posted.load();
    }
    // With the rack lock held: the runs of each channel's installed rack and
    // of the rack being made ready, and the plugins run alone, the most
    // children the host may run once the links let go are freed.
    size_t childBoundHeld() {
        size_t bound = 0;
        for (int32_t ch : {0, 1}) {
            const ChannelRebuild& state = server.rebuilds.of(ch);
            bound += state.installed.size() + (state.preparing ? state.planning.size() : 0);
        }
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        for (const PluginRun& run : server.pluginHost.runList()) bound += run.isSegment() ? 0 : 1;
        return bound;
    }
    // The channel's driver has no rack to make: every edit installed, and no
    // run left to start by a rack that passed its limit.
    bool racksAtRest(int32_t ch) {
        std::lock_guard<std::mutex> rackLock(server.rackMutex);
        const ChannelRebuild& state = server.rebuilds.of(ch);
        return !state.preparing && state.installedThrough == state.posted.load() && state.leftToStart.empty();
    }
    // Each wait the channel's driver began with nothing to do (none before its first edit).
    uint64_t driverWaits(int32_t ch) { return server.rebuilds.of(ch).waitsBegun.load(std::memory_order_acquire); }
    // Where the channel's racks stand, as the rack lock keeps it.
    struct RackProgress {
        struct Run {
            const WorkerProcessLink* link = nullptr;
            std::vector<std::pair<uint32_t, std::string>> nodes;  // id and plugin
            bool operator==(const Run&) const = default;
        };
        uint64_t posted = 0, installedThrough = 0;
        bool preparing = false;
        std::vector<Run> installed;
        bool operator==(const RackProgress&) const = default;
    };
    RackProgress rackProgress(int32_t ch) {
        std::lock_guard<std::mutex> rackLock(server.rackMutex);
        const ChannelRebuild& state = server.rebuilds.of(ch);
        RackProgress progress{state.posted.load(), state.installedThrough, state.preparing, {}};
        for (const InstalledRun& run : state.installed) {
            RackProgress::Run& view = progress.installed.emplace_back();
            view.link = run.link;
            for (const auto& node : run.nodes) view.nodes.emplace_back(node.nodeId, node.pluginRef);
        }
        return progress;
    }
    // One hosted run as the host holds it, with its child's progress.
    struct HostedRun {
        int32_t channel = -1;
        std::vector<std::pair<uint32_t, std::string>> nodes;  // id and plugin
        const WorkerProcessLink* link = nullptr;
        pid_t child = 0;
        bool loaded = false, built = false, exited = false, stateOwed = false, readOwed = false;
        bool operator==(const HostedRun&) const = default;
    };
    std::vector<HostedRun> hostedRuns() {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        std::vector<HostedRun> views;
        for (const PluginRun& run : server.pluginHost.runList()) {
            HostedRun view;
            view.channel = run.channel;
            for (const auto& node : run.nodes) view.nodes.emplace_back(node.nodeId, node.pluginRef);
            view.link = run.link.get();
            if (run.link) {
                view.child = run.link->childPid();
                view.loaded = run.link->isLoaded();
                view.built = !run.link->hasSegmentArea() || run.link->segmentCount() == run.nodes.size();
                view.exited = run.link->childHasExited();
                view.readOwed = run.link->stateReadsOwed();
            }
            std::vector<uint32_t> ids;
            for (const auto& node : run.nodes) ids.push_back(node.nodeId);
            view.stateOwed = server.pluginHost.runHasPendingState(ids);
            views.push_back(std::move(view));
        }
        return views;
    }
    // The plugin of each node the channel's installed rack hosts, by node.
    std::map<uint32_t, std::string> installedPlugins(int32_t ch) {
        std::lock_guard<std::mutex> rackLock(server.rackMutex);
        std::map<uint32_t, std::string> plugins;
        for (const InstalledRun& run : server.rebuilds.of(ch).installed)
            for (const auto& node : run.nodes) plugins[node.nodeId] = node.pluginRef;
        return plugins;
    }
    // A client whose thread could not be started is not kept: the test ends
    // by the exception, and the rig's end joins only threads that exist.
    Client& request(const std::string& text) {
        clients.push_back(std::make_unique<Client>());
        Client& client = *clients.back();
        try {
            client.thread = std::thread([this, &client, text = withFixtures(text)] {
                handleRequestText(server, client.conn, text);
                client.handled = true;
                if (text.find("\"dsp_set_plugin\"") != std::string::npos) awaitAnswer(*client.conn);
                client.answered = true;
            });
        } catch (...) {
            clients.pop_back();
            throw;
        }
        return client;
    }
    // A set's answer comes once the rack that holds it is installed, as a
    // frame queued to its client: the client waits for it as it would.
    static bool awaitAnswer(EngineServer::ClientConn& conn) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(conn.outboxMutex);
            return !conn.outbox.empty();
        }, std::chrono::seconds(120));
    }
    // The first frame a client was sent, as JSON (null before it answered).
    static nlohmann::json answerOf(const Client& client) {
        if (!client.answered || client.conn->outbox.empty()) return nullptr;
        return nlohmann::json::parse(client.conn->outbox.front().payload, nullptr, false);
    }
    size_t retiredLinks() {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        return server.pluginHost.retiredCount();
    }
    bool allAnswered() const {
        return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->answered.load(); });
    }
    bool rackLockFree() {
        std::unique_lock<std::mutex> rackLock(server.rackMutex, std::try_to_lock);
        return rackLock.owns_lock();
    }
    // The plugin of every run that hosts the node, "" for none.
    std::vector<std::string> hostsOf(uint32_t id) {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        std::vector<std::string> refs;
        for (const PluginRun& run : server.pluginHost.runList())
            for (const auto& node : run.nodes)
                if (node.nodeId == id) refs.push_back(node.pluginRef);
        return refs;
    }
    bool childLoaded(uint32_t id) {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        WorkerProcessLink* link = server.pluginHost.linkOfNode(id);
        return link && link->isLoaded();
    }
    pid_t childOf(uint32_t id) {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        WorkerProcessLink* link = server.pluginHost.linkOfNode(id);
        return link ? link->childPid() : 0;
    }

    // Some plugins crash their children: the dumps land beside this program.
    TempDir programFolder;
    AudioEngine engine;
    EngineServer server;
    MixThreadContext context;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Session>> sessions;
    std::atomic<size_t> ending{0};
};

// The fixture plugins and ZamComp by path, as the rack tests set them.
inline const std::string kZamComp = "/usr/lib/vst3/ZamComp.vst3";
inline std::string gain() { return fixturePlugin("VocariFixtureGain"); }
inline std::string hang() { return fixturePlugin("VocariFixtureHang"); }
inline std::string crash() { return fixturePlugin("VocariFixtureCrash"); }

// A plugin by another spelling: another plugin to the server.
inline std::string speltAgain(std::string path) {
    path.insert(path.rfind('/'), "/");
    return path;
}

inline std::string setPath(int32_t ch, uint32_t id, const std::string& path) {
    return nlohmann::json{{"type", "dsp_set_plugin"}, {"channel", ch}, {"nodeId", id}, {"path", path}}.dump();
}

inline std::string setPlugin(int32_t ch, uint32_t id, const std::string& fixture) {
    const std::string path = fixture.empty() ? "" : "%" + fixture + "%";
    return R"({"type":"dsp_set_plugin","channel":)" + std::to_string(ch) + R"(,"nodeId":)" + std::to_string(id) +
           R"(,"path":")" + path + R"("})";
}

inline std::string removeNode(int32_t ch, uint32_t id) {
    return R"({"type":"dsp_remove_node","channel":)" + std::to_string(ch) + R"(,"nodeId":)" + std::to_string(id) + "}";
}

}  // namespace rebuild_rig
