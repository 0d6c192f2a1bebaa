#pragma once
// What the drop watch remembers for the life of the server: the tracker that
// explains and judges the drops it finds (the previous snapshot, the cause
// windows, the stream flags, when each channel and strip was last heard, the
// records waiting to be reported), the kept events and who watches them, and
// the requests client sessions queue for the level thread. It lives in the
// server's StreamWatch; only the request queue is shared between threads.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/core/meters/drop_watch_snapshot.h"
#include "engine/diagnostics/drop_sites.h"

constexpr int64_t kDropNeverMs = -4611686018427387904LL;  // -2^62
constexpr uint32_t kActivitySlots = kEngineChannels + kEngineOutputs;  // channels, then strips

struct CauseWindow {
    int64_t until = kDropNeverMs;
    uint32_t cause = kCauseNone;
};

// One aggregated observation of a site, waiting until it is ready to report.
struct PendingDrop {
    uint32_t kind = 0;
    int32_t channel = -1;
    int32_t strip = -1;
    uint64_t count = 0;
    uint32_t state = 0;
    uint32_t cause = 0;
    uint8_t measured = 0;
    int64_t firstMs = 0;
    int64_t lastMs = 0;
    uint64_t pass = 0;  // mix pass count at the last update
    uint8_t awaitingSound = 0;
    int32_t channelRef = -1;
    int32_t stripRef = -1;
    uint32_t channelClassBits = 0;  // 2: the stream was class 1 around it; 4: class 2
    uint32_t stripClassBits = 0;
};

// The stream flags of one channel or hardware strip.
struct StreamFlags {
    bool streamLost = false;
    bool deviceGone = false;
    int64_t changePass = -1;  // the pass at which its class 1 stream last changed
};

struct DropTracker {
    DropTracker() { lastActiveMs.fill(kDropNeverMs); }

    bool started = false;
    DropWatchSnapshot previous;
    int64_t previousSleepMs = 0;
    uint64_t previousPasses = 0;

    CauseWindow global;
    CauseWindow clock;
    std::array<CauseWindow, kEngineChannels> channelWindow{};
    std::array<CauseWindow, kDropHardwareStrips> stripWindow{};
    std::array<CauseWindow, kEngineChannels> voiceWindow{};
    std::array<CauseWindow, kEngineChannels> pluginWindow{};
    std::array<StreamFlags, kEngineChannels> channelFlags{};
    std::array<StreamFlags, kDropHardwareStrips> stripFlags{};
    std::array<bool, kEngineBuses> busWritten{};
    std::array<int64_t, kActivitySlots> lastActiveMs;

    std::vector<PendingDrop> pending;
    std::vector<DropEntry> report;
    std::vector<DropEntry> heldBack;
    int64_t lastReportMs = kDropNeverMs;
};

// One event as clients receive it in `audio_drop`.
struct AudioDropEvent {
    uint64_t engineStartUtcMs = 0;
    uint64_t seq = 0;
    uint64_t atUtcMs = 0;
    std::vector<DropSite> sites;  // at least one
};
constexpr size_t kKeptDropEvents = 32;

// Queued by a client session: kind 1 asks for a replay, kind 0 says the client left.
struct DropWatchRequest {
    uint64_t socket = 0;
    uint8_t kind = 0;
    uint64_t engineStartUtcMs = 0;
    uint64_t sinceSeq = 0;
};

// A plugin-hosting node as one tick's telemetry showed it.
struct PluginNodeMark {
    uint32_t channel = 0;
    uint32_t nodeId = 0;
    bool loaded = false;
};

struct DropWatchState {
    DropTracker tracker;
    std::deque<AudioDropEvent> history;  // oldest first
    uint64_t nextSeq = 1;
    std::vector<uint64_t> watchers;  // sockets, in the order they first asked
    std::vector<PluginNodeMark> pluginNodes;
    bool pluginNodesValid = false;

    std::mutex requestMutex;
    std::vector<DropWatchRequest> requests;  // under requestMutex
};
