#pragma once
// One level tick of the drop watch, once a client has asked for it: sample
// the engine, find and judge this tick's drops, report at most once a second,
// and serve the replays clients asked for. The server supplies what only it
// reaches through a DropWatchHost. Level thread only, but for the queue.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/diagnostics/drop_stream_checks.h"
#include "engine/diagnostics/stream_watch.h"

class DropWatchHost {
public:
    virtual ~DropWatchHost() = default;
    // The engine's counters and stream context into the snapshot.
    virtual void fillEngineCounters(DropWatchSnapshot& snapshot) = 0;
    // Routes that carry sound now; asked only on ticks that found a drop.
    virtual RouteMatrix audibleRoutes() = 0;
    // The sockets of the clients connected now, in the server's order.
    virtual std::vector<uint64_t> clientSockets() = 0;
    // One text frame to one client, at once.
    virtual void write(uint64_t socket, const std::string& text) = 0;
    // One console line; the host adds the tag and the line end.
    virtual void logLine(const std::string& line) = 0;
};

struct DropWatchTickInputs {
    std::array<float, kEngineChannels> channelDb{};
    std::array<float, kEngineOutputs> stripDb{};
    std::string clockSource;  // "asio", "timer" or anything else
    uint32_t clockTickFrames = 0;
    std::vector<PluginNodeMark> pluginNodes;  // this tick's plugin-hosting nodes
    int64_t steadyMs = 0;
    uint64_t utcMs = 0;
    int64_t tickCountMs = 0;
    int64_t unbiasedMs = 0;
};

// Client sessions, on their own threads: a replay request (sets the flag the
// level thread polls), and the note that a client left.
void queueDropWatchRequest(StreamWatch& watch, std::atomic<bool>& enabled, uint64_t socket,
                           uint64_t engineStartUtcMs, uint64_t sinceSeq);
void queueDropWatchDeparture(StreamWatch& watch, uint64_t socket);

void runDropWatchTick(StreamWatch& watch, DropWatchHost& host, const DropWatchTickInputs& inputs);
