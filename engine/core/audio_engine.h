#pragma once
// The one object holding the engine's audio state (7 channels, 12 outputs of which
// 6 to 11 are the buses, routes, racks, commands, persona, bus buffers, status) and
// its device thread, mix thread and voice build worker. main owns the one instance.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/outputs/bus_writer_state.h"
#include "engine/core/channels/channel_processing.h"
#include "engine/core/channels/channel_state.h"
#include "engine/core/control/engine_command.h"
#include "engine/core/meters/engine_meters.h"
#include "engine/core/meters/health_counters.h"
#include "engine/core/channels/latency_debouncer.h"
#include "engine/core/meters/level_readings.h"
#include "engine/core/meters/level_statistics.h"
#include "engine/core/mix/mix_clock_state.h"
#include "engine/core/meters/mix_status.h"
#include "engine/core/mix/mix_side_state.h"
#include "engine/core/control/mixer_shadow.h"
#include "engine/core/meters/node_telemetry_slot.h"
#include "engine/core/control/node_shadow.h"
#include "engine/base/retire_ring.h"
#include "engine/core/outputs/output_stage.h"
#include "engine/core/routes/route_state.h"
#include "engine/core/routes/route_switch_state.h"
#include "engine/core/control/run_record.h"
#include "engine/devices/device_hand_over.h"
#include "engine/core/outputs/test_output_pattern.h"
#include "engine/devices/asio_driver_info.h"
#include "engine/devices/device_info.h"
#include "engine/persona/persona_config.h"
#include "platform/win/handles.h"

class TeardownLog;
class EngineDeviceSide;
struct DeviceRequest;
struct StreamState;
struct RenderStreamState;
class PersonaStage;
class PersonaModelPool;
struct AllocAuditTarget;

// An ASIO input pair offered for a capture endpoint.
struct AsioChannelPair {
    std::string captureEndpointId;
    std::string leftChannelName;
    std::string rightChannelName;
};

struct PersonaRequestSlot {
    bool pending = false;
    uint64_t generation = 0;
    PersonaConfig config;
};

// A channel's claim on an input device.
struct InputClaim {
    std::string deviceId;
    bool claimed = false;
    int32_t side = 0;
};

class AudioEngine {
public:
    static constexpr uint32_t kChannels = 7;
    static constexpr uint32_t kOutputs = 12;
    static constexpr uint32_t kRoutes = kChannels * kOutputs;
    static constexpr uint32_t kBuses = 6;
    static constexpr uint32_t kFirstBusOutput = 6;
    static constexpr uint32_t kSampleRate = 48000;
    static constexpr size_t kRackReserve = 32;

    AudioEngine(std::vector<AsioDriverInfo> asioDrivers, std::vector<DeviceInfo> captureEndpoints,
                std::vector<DeviceInfo> renderEndpoints);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Once: opens the driver's control device (when asked), sizes the bus and
    // telemetry buffers and starts the device thread, the mix thread and the
    // voice build worker, in that order. Later calls do nothing.
    void start(bool openDriver);
    // The part of start before the threads: opens the control device (when
    // asked), advances its generation and sizes the bus buffers. Tests and
    // benchmarks that drive mix passes themselves call it instead of start.
    void prepare(bool openDriver);
    // Stops and joins the voice build worker, then the mix thread; harmless twice.
    void joinWorkers();

    // Control surface: mixer setters. Out-of-range indices and non-finite
    // values are ignored without a word (the server has refused them already).
    void setRoute(uint32_t ch, uint32_t out, bool enabled);
    void setRouteGain(uint32_t ch, uint32_t out, float gain);
    void setVolume(uint32_t ch, float volume);
    void setOutputVolume(uint32_t out, float volume);
    void setMute(uint32_t ch, bool muted);
    void setOutputMute(uint32_t out, bool muted);
    void setSolo(uint32_t ch, bool soloed);
    void setChannelOffset(uint32_t ch, int32_t ms);

    // Device choices, for the device thread to open. bindBusSource: 0 queued
    // or ignored, 1 refused, 2 the input is claimed by another channel.
    int32_t bindBusSource(uint32_t ch, const std::string& deviceId, bool loopback, int32_t sourceIndex, int32_t side);
    void setOutputDevice(uint32_t out, const std::string& deviceId);
    int32_t claimInput(uint32_t ch, uint8_t kind, const std::string& deviceId, int32_t side);
    void queueDeviceRequest(bool input, uint32_t index, DeviceRequest request);

    // Direct settings, read by the mix thread at its next pass.
    void setBusAlign(uint32_t bus, bool on);
    void setVoiceChannels(uint32_t mask);
    void setInputMono(uint32_t ch, bool mono);
    void resetLoudness(int32_t strip);

    // Node setters: the command is posted even when the shadow has no record.
    void setNodeParam(uint32_t ch, uint32_t nodeId, uint32_t paramIdx, float value);
    void setNodeBypass(uint32_t ch, uint32_t nodeId, bool bypassed);
    void setNodeLocked(uint32_t ch, uint32_t nodeId, bool locked);
    void addEqBand(int32_t ch, uint32_t nodeId, uint32_t bandId, int32_t bandType, float frequency, float gainDb,
                   float Q);
    void removeEqBand(uint32_t ch, uint32_t nodeId, uint32_t bandId);
    void setEqBandParam(uint32_t ch, uint32_t nodeId, uint32_t bandId, uint32_t which, float value);
    void setEqBandEnabled(uint32_t ch, uint32_t nodeId, uint32_t bandId, bool enabled);
    void setMonitorMode(uint32_t ch, uint32_t nodeId, int32_t mode);
    void setPluginEditorVisible(uint32_t ch, uint32_t nodeId, bool visible);
    void attachPluginHost(int32_t ch, int32_t nodeId, PluginProcessLink* host, const std::string& pluginText);

    // Rack shape edits: the shadow rack changes under the engine mutex and the
    // live rack follows through a command. A type the factory cannot make or
    // an id some channel already holds is refused with one line on standard
    // error; channels outside 0 to 6 are ignored.
    void addDspNode(int32_t ch, uint16_t nodeType, uint32_t nodeId, int32_t listPos, bool locked);
    void removeDspNode(int32_t ch, uint32_t nodeId);
    void reorderDspNode(uint32_t ch, int32_t fromIdx, int32_t toIdx);
    // Engine mutex held: replaces ch's live rack in one step with the nodes its
    // shadow (and its runs) plan, in a rack of at least minCapacity entries.
    // Takes the nodes it uses out of freshNodes; the others stay there.
    using FreshNodes = std::vector<std::pair<uint32_t, DspNodePtr>>;
    void rebuildRack(uint32_t ch, FreshNodes& freshNodes, size_t minCapacity);
    // Engine mutex held: grows the mix thread's telemetry buffers ahead of the racks.
    void reserveTelemetryCapacity();
    // The shadow rack of ch, or an empty one for ch outside 0 to 6. Read it
    // under the engine mutex while other threads may edit.
    const std::vector<NodeShadow>& shadowRack(int32_t ch) const;

    // Read side.
    MixerShadow copyMixerShadow();
    uint32_t channelOffsetMs(uint32_t ch);
    bool busAlign(uint32_t bus) const;
    bool findNodeType(uint32_t ch, uint32_t nodeId, uint16_t* type);
    std::vector<AsioChannelPair> copyCapabilities();

    // Engine mutex held: pushes the state of the run hosting nodeId to its child.
    void pushRunState(uint32_t ch, uint32_t nodeId);
    // Frees what the mix thread handed back through the retire rings.
    void drainRetired();

    // What the mix thread hands to applyCommand besides the command.
    struct CommandContext {
        AudioEngine* engine = nullptr;
        float* block = nullptr;
        uint32_t frames = 0;
        std::vector<NodeTelemetrySlot>* gathering = nullptr;
        std::vector<NodeTelemetrySlot>* spare = nullptr;
    };
    // Mix thread only, without a lock: applies one command to the live state.
    // Allocates and frees nothing.
    static void applyCommand(CommandContext& context, EngineCommand& command) noexcept;

    // Meters and loudness, mix thread only: the silence fill of outputs that
    // were not fed for `frames` (the previous pass's length, or audio time that
    // passed without a pass), the loudness resets and the meter publication.
    uint32_t routedChannelMask(uint32_t output) const noexcept;
    void settleOutputMeasures(int32_t frames) noexcept;
    void advanceWithheldFrames(int32_t frames) noexcept;
    void applyLoudnessResets() noexcept;
    void publishMeters() noexcept;

    // Level reads for the level thread (they may wait briefly on the meter or
    // status mutex, which the mix thread only tries).
    void takeInputMeters(MeterLevels& out);
    void takeMeterCounters(LimiterLevels& out);
    void readOutputMeters(OutputLevelsReading& out) const;
    void readMomentaryLoudness(float* out) const;  // 12 values
    void copyMixStatus(MixStatus& out);
    // The caller's vector becomes a copy of the published telemetry; the
    // engine's own vector passed in is left as it is.
    void copyNodeTelemetry(std::vector<NodeTelemetrySlot>& out);

    // Test hook: output `out` carries the test pattern (TestOutputPattern)
    // in place of its strip's samples. Not reachable from any client.
    void setTestOutputPattern(uint32_t out, bool on);

    static void deviceThreadMain(AudioEngine* engine);
    static void mixThreadMain(AudioEngine* engine);
    static void voiceBuildWorker(AudioEngine* engine);

    // ---- Live mixer state: the mix thread's alone once it runs ----
    std::array<ChannelState, kChannels> channels;
    std::array<uint8_t, kRoutes> routeEnabled{};
    std::array<float, kRoutes> routeGain;
    std::array<float, kRoutes> routeGainNow;
    std::array<float, kOutputs> outputGain;
    std::array<uint8_t, kOutputs> outputMuted{};
    std::array<float, kOutputs> outputAudibleGain;
    std::array<OutputStageStats, kOutputs> outputStage{};
    std::array<int32_t, kChannels> channelOffset{};
    std::array<RouteState, kRoutes> routeState{};       // channel-major: c x 12 + o, as the route arrays
    std::array<RouteSwitchState, kRoutes> routeSwitch;  // output-major: o x 7 + c
    std::array<LatencyDebouncer, kChannels> latencyDebounce;
    std::array<LatencyDebouncer, kChannels> offsetDebounce;

    // ---- Streams as the mix thread uses them (adopted at the pass head) ----
    struct ChannelInput {
        StreamState* stream = nullptr;  // the live input; its backlog is the channel's audio
        bool active = false;
        uint32_t pullCapacity = 0;      // most frames one pass may append
        uint32_t appendedFrames = 0;    // frames appended at the end of the backlog this pass
    };
    std::array<ChannelInput, kChannels> channelInputs{};
    std::array<RenderStreamState*, kOutputs> outputStreams{};  // bound render records (hardware outputs)
    DeviceHandOver handOver;  // streams, the device-state lock and the mix thread's progress
    MixSideState mixSide;  // strips, route counters, mix buffers, output latency

    // ---- Control side, guarded by engineMutex unless noted ----
    std::mutex engineMutex;
    std::vector<EngineCommand> commands;
    std::atomic<uint64_t> appliedGeneration{0};
    MixerShadow mixerShadow;
    std::array<std::vector<NodeShadow>, kChannels> shadowRacks;
    std::array<std::vector<RunRecord>, kChannels> runs;
    std::array<uint64_t, kChannels> rackCapacity{};
    uint64_t telemetryCapacity = 64;
    std::atomic<uint32_t> voiceChannelMask{0};           // no lock; read by the mix thread
    std::atomic<uint8_t> channelAlign{0};                // stored directly by the server
    std::array<std::atomic<uint8_t>, kBuses> busAlignFlags;  // no lock; default on
    std::array<std::atomic<uint8_t>, kChannels> inputMono{};  // no lock
    std::array<std::atomic<uint32_t>, kOutputs> loudnessResets{};

    // ---- Retirement ----
    RetireRing<std::vector<DspNodePtr>> nodeRetireRing;
    RetireRing<std::vector<EngineCommand>> commandRetireRing;
    std::mutex retireMutex;
    std::atomic<uint32_t> unplacedNodes{0};

    // ---- Threads ----
    std::thread deviceThread;
    std::thread mixThread;
    std::thread voiceWorker;
    std::atomic<uint8_t> voiceRunning{0};
    std::mutex voiceMutex;
    std::condition_variable voiceWake;
    bool started = false;
    TeardownLog* teardownLog = nullptr;  // main's; not owned

    // ---- Persona state (the persona code works on it) ----
    std::array<std::atomic<PersonaStage*>, kChannels> liveStage{};
    std::array<PersonaStage*, kChannels> ownedStages{};  // released through the stage's destroy
    std::array<std::mutex, kChannels> stageMutex;
    std::array<PersonaRequestSlot, kChannels> personaRequests;
    uint64_t personaRequestGeneration = 0;
    std::array<PersonaConfig, kChannels> currentPersona;
    PersonaConfig prewarmConfig;
    std::shared_ptr<PersonaModelPool> modelPool;
    std::string personaStatusText;
    std::mutex personaStatusMutex;
    int32_t healBudget = 3;
    std::array<std::atomic<uint32_t>, kChannels> personaGeneration{};
    std::atomic<uint32_t> personaPending{0};    // bit per channel
    std::atomic<uint32_t> personaFaultMask{0};  // bit per channel
    std::array<std::atomic<uint32_t>, kChannels> personaFaultCount{};
    std::array<std::atomic<uint32_t>, kChannels> personaInstallCount{};

    // ---- Bus input and output ----
    HANDLE controlHandle = nullptr;
    std::atomic<uint32_t> controlHandleGeneration{0};
    std::vector<uint8_t> busRequestBuffer;  // 40-byte header + up to 65536 payload bytes
    std::vector<uint8_t> laneBuffer;        // 32-byte header + up to 768000 payload bytes
    std::vector<float> laneScratch;
    std::array<std::vector<float>, kBuses> busStaging;
    BusWriterState busWriter;  // mix thread only, but for the two atomics
    TestOutputPattern testPattern;

    // ---- Mix thread pacing ----
    MixClockState mixClock;

    // ---- Device side ----
    std::vector<AsioDriverInfo> asioDrivers;
    std::vector<DeviceInfo> captureEndpoints;
    std::vector<DeviceInfo> renderEndpoints;
    std::vector<AsioChannelPair> capabilities;
    std::mutex capabilitiesMutex;
    std::array<InputClaim, kChannels> inputClaims;
    std::mutex inputClaimsMutex;
    std::string statusText;
    std::mutex statusTextMutex;

    // ---- Status, meters and counters ----
    std::mutex statusMutex;
    MixStatus mixStatus;
    std::vector<NodeTelemetrySlot> publishedTelemetry;
    std::vector<NodeTelemetry> nodeTelemetry;  // exactly 32 after start
    std::mutex meterMutex;
    std::unique_ptr<EngineMeters> meters = std::make_unique<EngineMeters>();
    std::array<LevelStatistics, kOutputs> outputLevelStats;
    std::array<float, kRoutes> routeLevelDb;
    std::atomic<uint64_t> passCounter{0};

    // ---- Totals, masks and states the levels message loads without a lock
    // (beside the drift in handOver and the open failures in deviceSide);
    // written by the input, send, bus and persona code that owns each ----
    std::array<std::atomic<float>, kChannels> driftGapFrames{};
    std::atomic<uint64_t> zeroFillsTotal{0};
    std::atomic<uint64_t> safetySnapsTotal{0};
    std::array<std::atomic<uint32_t>, kRoutes> routeGapFrames{};    // channel-major
    std::array<std::atomic<uint32_t>, kRoutes> routeSafetySnaps{};  // channel-major
    std::atomic<uint64_t> sourceReseeds{0};
    std::atomic<uint64_t> driverReadFails{0};
    std::atomic<uint32_t> personaFailedMask{0};
    std::atomic<uint32_t> personaTooSlowMask{0};
    std::array<std::atomic<uint64_t>, kChannels> personaTooSlowTiming{};  // block | deadline, 0.1 ms each
    std::atomic<int32_t> prewarmState{0};  // 0 idle, 1 warming, 2 ready, 3 failed
    std::atomic<uint32_t> personaLiveMask{0};
    std::atomic<uint32_t> personaRecoveries{0};
    std::atomic<int32_t> personaRetargets{0};
    std::atomic<int32_t> personaRetargetFallbacks{0};
    HealthCounters health;

    // Allocation audits of the mix thread's pass and of its command step; the
    // program leaves them null, tests set them before start.
    AllocAuditTarget* passAudit = nullptr;
    AllocAuditTarget* commandAudit = nullptr;

    // The mix side's stream bindings as the device thread may reach them once
    // the mix thread has ended; then the device thread's slots, streams and
    // request queue, last, so it goes first and finds every other member still there.
    std::unique_ptr<MixSideStreams> mixSideStreams;
    std::unique_ptr<EngineDeviceSide> deviceSide;
};
