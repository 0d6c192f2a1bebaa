#pragma once
// The mix thread's own record: the live mixer, the streams it adopted, the
// bus writes and their buffers, its pacing and the meters it fills. Only the
// mix thread touches it once it runs (the engine sizes it in prepare, tests
// drive passes on it directly); other threads read what it publishes instead.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/engine_shape.h"
#include "engine/core/channels/channel_input.h"
#include "engine/core/channels/channel_state.h"
#include "engine/core/channels/latency_debouncer.h"
#include "engine/core/meters/engine_meters.h"
#include "engine/core/mix/mix_clock_state.h"
#include "engine/core/mix/mix_side_state.h"
#include "engine/core/outputs/bus_writer_state.h"
#include "engine/core/outputs/mute_cue.h"
#include "engine/core/outputs/output_stage.h"
#include "engine/core/outputs/test_output_pattern.h"
#include "engine/core/routes/latency_alignment.h"
#include "engine/core/routes/route_index.h"
#include "engine/core/routes/route_state.h"
#include "engine/core/routes/route_switch_state.h"
#include "engine/dsp/node_telemetry.h"
#include "platform/win/handles.h"

struct RenderStreamState;
struct AllocAuditTarget;

struct MixThreadState {
    static constexpr uint32_t kChannels = kEngineChannels;
    static constexpr uint32_t kOutputs = kEngineOutputs;
    static constexpr uint32_t kBuses = kEngineBuses;
    static constexpr uint32_t kFirstBusOutput = kEngineFirstBusOutput;
    static constexpr size_t kRackReserve = 32;

    MixThreadState();

    // ---- Live mixer ----
    std::array<ChannelState, kChannels> channels;
    RouteArray<uint8_t> routeEnabled{};
    RouteArray<float> routeGain;
    RouteArray<float> routeGainNow;
    std::array<float, kOutputs> outputGain;
    std::array<uint8_t, kOutputs> outputMuted{};
    std::array<float, kOutputs> outputAudibleGain;
    std::array<OutputStageStats, kOutputs> outputStage{};
    std::array<int32_t, kChannels> channelOffset{};
    RouteArray<RouteState> routeState{};
    RouteArray<RouteSwitchState> routeSwitch;
    std::array<LatencyDebouncer, kChannels> latencyDebounce;
    std::array<LatencyDebouncer, kChannels> offsetDebounce;
    AlignSettle alignSettle;
    MuteCueState muteCue;  // its request word is stored by control threads
    RouteArray<int32_t> alignDelays{};  // this pass's wanted delay of every route

    // ---- Streams as the mix thread uses them (adopted at the pass head) ----
    std::array<ChannelInput, kChannels> channelInputs{};
    std::array<RenderStreamState*, kOutputs> outputStreams{};  // bound render records (hardware outputs)
    // Channels whose input must be bound again on a pass that holds the clock
    // master's record (a promoted stream's bus-source or ASIO binding).
    uint32_t deferredInputBinds = 0;
    MixSideState mixSide;  // strips, route counters, mix buffers, output latency

    // ---- Bus writes: the driver's control device, opened in prepare ----
    HANDLE controlHandle = nullptr;
    std::atomic<uint32_t> controlHandleGeneration{0};
    std::vector<uint8_t> busRequestBuffer;  // 40-byte header + up to 65536 payload bytes
    std::vector<uint8_t> laneBuffer;        // 32-byte header + up to 768000 payload bytes
    std::vector<float> laneScratch;
    std::array<std::vector<float>, kBuses> busStaging;
    BusWriterState busWriter;
    TestOutputPattern testPattern;  // the mask is set by tests from their own thread

    // ---- Pacing, measuring ----
    MixClockState mixClock;
    std::unique_ptr<EngineMeters> meters = std::make_unique<EngineMeters>();
    std::vector<NodeTelemetry> nodeTelemetry;  // exactly 32 after prepare
    RouteArray<float> routeLevelDb;

    // Allocation audits of the pass and of its command step; the program
    // leaves them null, tests set them before start.
    AllocAuditTarget* passAudit = nullptr;
    AllocAuditTarget* commandAudit = nullptr;
};
