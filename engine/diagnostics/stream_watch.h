#pragma once
// What the listener thread stamps for the drop watch to copy on every level
// tick, and when this engine started on both clocks. Every field that two
// threads share is a relaxed atomic: the drop watch accepts values from this
// poll or the one before.
#include <array>
#include <atomic>
#include <cstdint>

#include "engine/base/engine_shape.h"
#include "engine/diagnostics/drop_watch_state.h"

constexpr int64_t kNeverMs = -4611686018427387904LL;  // -2^62

struct StreamWatch {
    StreamWatch() {
        for (auto& ms : busLastCapturingMs) ms.store(kNeverMs, std::memory_order_relaxed);
    }

    std::array<std::atomic<int32_t>, kEngineBuses> busCapturing{};  // -1: not measured
    std::array<std::atomic<int64_t>, kEngineBuses> busLastCapturingMs;
    std::atomic<int64_t> listenerPolledMs{kNeverMs};

    // Tells a client's question about this run from one about an earlier run.
    uint64_t engineStartUtcMs = 0;
    // The same instant on the steady clock.
    int64_t engineStartMs = 0;
    // Mix passes a stream may lag before the drop watch blames it.
    uint32_t passTolerance = 12;

    // The drop watch's tracker, events, watchers and request queue.
    DropWatchState drop;
};

// The engine's start: the process's creation time when the system reports a
// plausible one (after 1970, not later than now), else now.
void stampEngineStart(StreamWatch& watch, uint64_t nowUtcMs, int64_t nowSteadyMs, bool haveCreation,
                      uint64_t creationUtcMs);
