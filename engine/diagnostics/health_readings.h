#pragma once
// Everything one health report reads from the engine, taken in one go on the
// level thread: cumulative counters as they stand, the window extremes the
// mix thread kept since the previous report, the stream kinds and the route
// switches. The report works on this copy, so it can be built from any values.
#include <array>
#include <cstdint>

#include "engine/base/engine_shape.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/core/routes/route_counters.h"

struct ClockMixReadings {
    uint64_t ticks = 0;
    uint64_t asioTicks = 0;
    uint64_t asioClockTimeouts = 0;
    uint64_t skips = 0;
    uint64_t skippedFrames = 0;
    uint64_t clockGlitches = 0;
    uint64_t tickCeilingHits = 0;
    uint64_t bodyOver10ms = 0;
    uint64_t heals = 0;
    uint64_t telemetryDrops = 0;
    uint32_t wakeLateMaxUs = 0;
    uint32_t wakeAbsorbedMaxUs = 0;
    uint32_t bodyMaxUs = 0;
    uint32_t cmdDrainMaxUs = 0;
    uint32_t healMaxUs = 0;
};

// Each group below is what a reading and its report window share: the
// reading holds the cumulative values, the window their differences (the
// extremes as read).
struct CaptureCounts {
    uint32_t appendedMin = 0xFFFFFFFFu;
    uint32_t appendedMax = 0;
    uint32_t ringFillMax = 0;
    uint64_t overrunFrames = 0;
    uint64_t reprimes = 0;
    uint64_t clippedSamples = 0;
    uint64_t examinedSamples = 0;
    uint64_t oversizePacketFrames = 0;
    uint32_t drainPriorityState = 0;  // 0 no drain thread, 1 joined the task, 2 fell back
    uint64_t asioRingDropFrames = 0;
    uint64_t asioPairSkewFrames = 0;
    uint32_t asioPairOffsetMax = 0;
};

// The capture device's clock.
struct CaptureClockCounts {
    uint64_t packets = 0;
    uint64_t discontinuityPackets = 0;
    uint64_t gaps = 0;
    uint64_t overlaps = 0;
    uint64_t positionFrames = 0;
    uint64_t time100ns = 0;
};

struct CaptureReadings : CaptureCounts, CaptureClockCounts {
    uint64_t discontinuityFlags = 0;
    uint64_t asioPairComparisons = 0;
};

struct SourceReadings {
    uint64_t readRequests = 0;
    uint64_t dataReads = 0;
    uint64_t readFails = 0;
    uint64_t reseeds = 0;
    uint64_t bytes = 0;
    uint64_t zeroAdvances = 0;
    uint64_t partialReads = 0;
};

struct ChannelReadings {
    uint64_t samples = 0;
    uint64_t prefaderOverSamples = 0;
    uint64_t faderOverSamples = 0;
};

struct RackCounts {
    uint64_t pluginBlocks = 0;
    uint64_t unprocessed = 0;
    uint64_t late = 0;
    uint64_t parked = 0;
    uint64_t staleSamples = 0;
    uint64_t refused = 0;
    uint64_t notRunning = 0;
    uint64_t ringDroppedSamples = 0;
    uint64_t bypassClamps = 0;
    uint64_t exits = 0;
    uint64_t shortRun = 0;
    uint64_t layoutRefused = 0;
    uint64_t sanitizedSamples = 0;
};

struct RackReadings : RackCounts {
    uint64_t passes = 0;
    uint64_t bypassTransitions = 0;
};

// The bus's write requests and where the driver placed their audio.
struct BusWriteCounts {
    uint32_t pathCode = 0;  // 0x808, 0x801, or 0 before any write
    uint64_t attempts = 0;
    uint64_t ok = 0;
    uint64_t notOk = 0;
    uint64_t ioFails = 0;
    uint32_t lastOutcome = 0;
    uint64_t aheadOfHorizon = 0;
    uint64_t stampedOk = 0;
    uint64_t dueNotApplied = 0;
    uint64_t dueSplice = 0;
    uint64_t lateDropBytes = 0;
    uint64_t dueErrorCount = 0;
    int64_t dueErrorLast = 0;
    uint64_t aheadDropBytes = 0;
    uint64_t gapBytes = 0;
    uint64_t reanchors = 0;
};

struct BusReadings : BusWriteCounts {
    uint64_t writeFails = 0;
    uint64_t framesWritten = 0;
    uint32_t writeMaxUs = 0;
    uint32_t wakeToWriteMaxUs = 0;
    uint32_t chunkAgeMaxUs = 0;
    uint64_t limiterSamples = 0;
    uint64_t limiterShapedSamples = 0;
};

struct PersonaCounts {
    uint64_t underruns = 0;
    uint64_t underrunFrames = 0;
    uint64_t blocks = 0;
    uint64_t catchupDrops = 0;
    uint64_t catchupDroppedFrames = 0;
    uint64_t outputDroppedFrames = 0;
    uint64_t inputDroppedFrames = 0;
    uint64_t sanitizedSamples = 0;
    double blockRunningMs = -1.0;
};

struct PersonaReadings : PersonaCounts {
    uint64_t blockTimeUs = 0;
    uint32_t blockMaxUs = 0;  // the window's, taken by the read
};

// The stream kinds the area flags follow: per channel 0 none, 1 drained
// capture, 2 capture read inline, 3 bus source, 4 ASIO input, 5 loopback;
// per hardware strip 0 none, 1 render stream, 2 ASIO output.
struct HealthKinds {
    std::array<uint32_t, kEngineChannels> channel{};
    std::array<uint32_t, 6> strip{};
    bool asioActive = false;
    std::array<bool, kEngineChannels> persona{};
    std::array<bool, kEngineChannels> aiPersona{};
};

struct HealthReadings {
    ClockMixReadings clock;
    RouteArray<RouteCounterValues> routes{};
    RouteArray<uint8_t> routeEnabled{};
    std::array<CaptureReadings, kEngineChannels> capture{};
    std::array<SourceReadings, kEngineChannels> source{};
    std::array<ChannelReadings, kEngineChannels> channel{};
    std::array<RackReadings, kEngineChannels> rack{};
    std::array<BusReadings, kEngineBuses> bus{};
    std::array<OutputCounterValues, 6> hwStrip{};
    std::array<uint64_t, 18> asio{};
    std::array<PersonaReadings, kEngineChannels> persona{};
    // Per bus the most open, capturing and any sessions on its recording
    // endpoint at a poll of the window; -1 where no poll measured it.
    std::array<std::array<int32_t, 3>, kEngineBuses> busListeners = [] {
        std::array<std::array<int32_t, 3>, kEngineBuses> none{};
        for (auto& bus : none) bus.fill(-1);
        return none;
    }();
    HealthKinds kinds;
};
