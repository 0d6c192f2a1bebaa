#pragma once
// Health report lines of the virtual driver's buses (the write path, the
// driver's answers to stamped writes, its splices) and of the host for
// other makers' ASIO drivers.
#include <array>
#include <cstdint>
#include <string>

#include "engine/diagnostics/health_readings.h"

struct BusV2Window : BusWriteCounts {
    uint32_t bus = 0;          // 1 to 6
    bool pathKnown = false;    // the bus wrote frames or failed a write in the window
};

// The asio line's 18 window deltas in line order and the window's length.
struct AsioWindow {
    std::array<uint64_t, 18> deltas{};
    double seconds = 60.0;
};

// A negative listener value was not measured.
std::string healthLineBus(uint32_t bus, uint64_t writeFails, bool active, double writeMaxMs, double wakeToWriteMaxMs,
                          double chunkAgeMaxMs, double framesPerSecond, uint64_t limiterPart, uint64_t limiterTotal,
                          int32_t listeners, int32_t listenersCapturing, int32_t listenersAny);
std::string healthLineBusV2(const BusV2Window& w);
std::string healthLineBusV2Splice(const BusV2Window& w);
std::string healthLineAsio(const AsioWindow& w);
