#pragma once
// One level tick's sample of everything the drop watch compares from tick to
// tick: the engine's drop counters and stream context (filled without a lock
// by AudioEngine::snapshotDropCounters), the tick's clocks and levels, and the
// listener's bus measurements, copied in by the drop watch itself.
#include <array>
#include <cstdint>

#include "engine/base/engine_shape.h"
#include "engine/core/channels/rack_counters.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/core/routes/route_counters.h"

constexpr uint32_t kDropHardwareStrips = 6;
constexpr float kDropSilentDb = -150.0f;
// The stream marker's value when the engine gave no stream information.
constexpr double kDropNoStreamInfo = -2.0;

struct DropWatchSnapshot {
    DropWatchSnapshot() {
        channelDb.fill(kDropSilentDb);
        stripDb.fill(kDropSilentDb);
    }

    // ---- The tick ----
    int64_t nowMs = 0;          // steady clock
    uint64_t mixPasses = 0;
    int64_t tickCountMs = 0;    // includes the time the machine slept
    int64_t unbiasedMs = 0;     // leaves it out
    uint32_t clockMode = 0;     // 2 ASIO, 1 timer, 0 none
    uint32_t clockTickFrames = 0;
    std::array<float, kEngineChannels> channelDb;
    std::array<float, kEngineOutputs> stripDb;

    // ---- Streams ----
    std::array<uint32_t, kEngineChannels> channelClass{};  // 1 WASAPI or loopback, 2 ASIO, 3 bus source
    std::array<uint64_t, kEngineChannels> channelGeneration{};
    std::array<uint32_t, kDropHardwareStrips> stripClass{};  // 1 WASAPI render, 2 ASIO
    std::array<uint64_t, kDropHardwareStrips> stripGeneration{};
    uint64_t deviceInvalidatedCloses = 0;
    uint64_t asioLoads = 0;
    uint8_t asioRunning = 0;
    // Hardware output stream states: above 0 running, 0 waiting, below 0 not
    // reported; with the marker at kDropNoStreamInfo none of them was given.
    double streamMarker = 0.0;
    std::array<int32_t, kDropHardwareStrips> outputState{};
    std::array<int64_t, kDropHardwareStrips> outputLastWriteMs{};

    // ---- Counters, by drop kind ----
    RouteArray<RouteCounterValues> routes{};  // the rows that name a drop kind feed it
    std::array<std::array<uint64_t, 3>, kEngineChannels> inputLosses{};
    std::array<std::array<uint64_t, 4>, kEngineChannels> inputMarkers{};
    std::array<OutputCounterValues, kDropHardwareStrips> outputs{};  // the rows that name a drop kind feed it
    std::array<std::array<uint64_t, 3>, kDropHardwareStrips> outputMarkers{};
    uint64_t mixStalls = 0;
    uint64_t clockGlitches = 0;
    std::array<uint64_t, kEngineChannels> voiceUnderruns{};
    std::array<uint64_t, kEngineChannels> voiceSkips{};
    std::array<uint64_t, kEngineChannels> voiceStops{};
    std::array<RackCounterValues, kEngineChannels> pluginDropouts{};  // the rows that name a drop kind feed it
    std::array<uint64_t, kEngineBuses> busWriteFails{};
    std::array<uint64_t, kEngineBuses> busFramesWritten{};
    std::array<uint64_t, kEngineBuses> busV2NotPlaced{};
    std::array<uint64_t, kEngineBuses> busV2Late{};

    // ---- Voices and plugins ----
    std::array<uint32_t, kEngineChannels> voiceIdentity{};
    uint32_t liveVoiceMask = 0;
    std::array<uint32_t, kEngineChannels> pluginBlockFrames{};
    std::array<uint32_t, kEngineChannels> pluginChannels{};
    std::array<uint8_t, kEngineChannels> pluginLoaded{};  // set by the drop watch

    // ---- Bus recording, as the listener thread measured it ----
    int64_t listenerPolledMs = 0;
    std::array<int32_t, kEngineBuses> busCapturing{};
    std::array<int64_t, kEngineBuses> busLastCapturingMs{};
};
