#pragma once
// What the bus writes remember between passes: per bus, the request path, the
// driver-side latency and its anchor, the cumulative reply fields last seen;
// for the engine, the learned WRITE_BUS fall-back and its key (the control
// handle and the generation it was opened under).
#include <array>
#include <atomic>
#include <cstdint>

#include "common/bus_protocol.h"
#include "platform/win/handles.h"

struct BusWriterBus {
    uint32_t busPath = 0;  // 0x808 or 0x801, 0 before the first write
    float busLatencyMs = 0.0f;
    bool busLatencyKnown = false;
    uint64_t lastWritePass = 0;
    bool lastStamped = false;
    int64_t anchorDueErrorBytes = 0;
    bool anchorValid = false;
    uint64_t prevLateDropBytes = 0;
    uint64_t prevAheadDropBytes = 0;
    uint64_t prevGapBytes = 0;
    uint64_t prevReanchors = 0;
    int64_t dueErrorLast = 0;
    uint32_t lastRefusal = 0;
};

struct BusWriterState {
    std::array<BusWriterBus, 6> buses;
    bool v2Unsupported = false;
    HANDLE fallbackHandle = nullptr;
    uint32_t fallbackGeneration = 0;
    std::atomic<uint64_t> busWriteFailsTotal{0};  // the level thread reads it through AudioEngine
    std::atomic<uint32_t> v2FallbackCount{0};
    BusWriteReply reply{};
};
