/*
 * Collects the inputs of one drop-watch tick and runs it against a host that lets the tick reach
 * the server. dropWatchTick first turns the meters, mix status, node telemetry and clock readings
 * into plain values, then builds a host that lives for that one call. The host's client list is
 * filled by clientSockets and searched by write, so the sockets must be asked for before anything
 * is written.
 */
#include "engine/server/drop_watch_host.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/diagnostics/drop_watch_tick.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/server_clock_ms.h"
#include "platform/win/clock.h"

namespace {
constexpr uint16_t kPluginNodeType = 41;
constexpr uint16_t kSegmentNodeType = 42;

class ServerDropWatchHost final : public DropWatchHost {
public:
    explicit ServerDropWatchHost(EngineServer& server) : server(server) {}

    void fillEngineCounters(DropWatchSnapshot& snapshot) override {
        if (server.engine) server.engine->snapshotDropCounters(snapshot);
    }

    RouteMatrix audibleRoutes() override {
        RouteMatrix routes{};
        if (!server.engine) return routes;
        const MixerShadow shadow = server.engine->copyMixerShadow();
        for (uint32_t i = 0; i < kRouteCount; ++i) {
            const MixerShadow::Route& r = shadow.routes.entries[i];
            // An enabled route at gain 0.0 counts as silent, the same as a disabled one.
            routes.entries[i] = r.enabled && r.gain > 0.0f ? 1 : 0;
        }
        return routes;
    }

    std::vector<uint64_t> clientSockets() override {
        {
            // Held only for the copy; the shared pointers keep each client object alive for the
            // tick even if the server drops it meanwhile.
            std::lock_guard<std::mutex> lock(server.clientsMutex);
            clients = server.clients;
        }
        std::vector<uint64_t> sockets;
        for (const auto& client : clients) sockets.push_back(uint64_t(client->socket));
        return sockets;
    }

    void write(uint64_t socket, const std::string& text) override {
        // A socket absent from the copied list matches nothing, and its text is dropped silently.
        for (const auto& client : clients)
            if (uint64_t(client->socket) == socket) server.send(*client, std::string(text));
    }

    void logLine(const std::string& line) override { EngineServer::logLine(line); }

private:
    EngineServer& server;
    EngineServer::ClientList clients;  // as copied by clientSockets
};

std::vector<PluginNodeMark> pluginNodesOf(AudioEngine& engine) {
    std::vector<NodeTelemetrySlot> telemetry;
    engine.copyNodeTelemetry(telemetry);
    std::vector<PluginNodeMark> nodes;
    for (const NodeTelemetrySlot& slot : telemetry) {
        const uint16_t type = slot.telemetry.type;
        if (type != kPluginNodeType && type != kSegmentNodeType) continue;
        nodes.push_back(PluginNodeMark{slot.channel, slot.telemetry.nodeId, slot.telemetry.vstRunning > 0.5f});
    }
    return nodes;
}

int64_t unbiasedOrTickMs(int64_t tickMs) {
    ULONGLONG unbiased = 0;
    // The call counts in 100 ns units, so 25,000,000 becomes 2500 ms. It leaves out time the
    // system sleeps, which the tick count includes; on failure both readings are equal.
    return QueryUnbiasedInterruptTime(&unbiased) ? int64_t(unbiased / 10000) : tickMs;
}
}  // namespace

void dropWatchTick(EngineServer& server, const MeterLevels& meters, const MixStatus& status) {
    if (!server.engine || !server.streamWatch) return;
    DropWatchTickInputs in;
    in.channelDb = meters.inputPeakDb;
    in.stripDb = meters.outputPeakDb;
    in.clockSource = status.clockSource;
    in.clockTickFrames = status.tickFrames;
    in.pluginNodes = pluginNodesOf(*server.engine);
    in.steadyMs = serverSteadyMs();
    in.utcMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    in.tickCountMs = int64_t(GetTickCount64());
    // Needs tickCountMs set first, as its fallback.
    in.unbiasedMs = unbiasedOrTickMs(in.tickCountMs);
    ServerDropWatchHost host(server);
    runDropWatchTick(*server.streamWatch, host, in);
}
