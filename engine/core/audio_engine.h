#pragma once
// The engine: 7 channels, 12 outputs of which 6 to 11 are the buses, and the
// threads that run them (device thread, mix thread, voice build worker). Its
// state lies in one record per owner; control threads go through its setters
// and read side. main owns the one instance.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/engine_shape.h"
#include "engine/core/asio/asio_master_state.h"
#include "engine/core/control/control_state.h"
#include "engine/core/control/mix_settings.h"
#include "engine/core/meters/drop_watch_snapshot.h"
#include "engine/core/control/rack_retirement.h"
#include "engine/core/meters/level_readings.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/persona_state.h"
#include "engine/core/persona/persona_status.h"
#include "engine/devices/asio_route.h"
#include "engine/devices/device_hand_over.h"
#include "engine/devices/pass_size.h"

class TeardownLog;
class EngineDeviceSide;
struct DeviceRequest;

// Which devices the device thread could not open, bit per output or channel,
// and which of those refused because another program holds them exclusively.
struct DeviceOpenFailures {
    uint32_t outputFailed = 0;
    uint32_t inputFailed = 0;
    uint32_t outputExclusive = 0;
    uint32_t inputExclusive = 0;
};

class AudioEngine {
public:
    static constexpr uint32_t kChannels = kEngineChannels;
    static constexpr uint32_t kOutputs = kEngineOutputs;
    static constexpr uint32_t kRoutes = kRouteCount;
    static constexpr uint32_t kBuses = kEngineBuses;
    static constexpr uint32_t kFirstBusOutput = kEngineFirstBusOutput;
    static constexpr uint32_t kSampleRate = 48000;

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
    // Plays the mute (1), unmute (2) or talk (3) cue on the outputs ch reaches.
    void setMuteCue(uint32_t mode, uint32_t ch);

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
    // A channel's mono flag and bound input side (0 to 2); false and 0 past channel 6.
    bool inputMono(uint32_t ch) const;
    uint32_t inputSide(uint32_t ch);
    bool channelAlign() const;
    bool findNodeType(uint32_t ch, uint32_t nodeId, uint16_t* type);
    std::vector<AsioChannelPair> copyCapabilities();
    void setChannelAlign(bool on);

    // Plugin runs of a channel's rack: the stretches a child could host, the
    // records of the runs installed, and the node states their children get.
    std::vector<std::vector<RunMember>> candidateRuns(uint32_t ch);
    bool runsEmpty(uint32_t ch);
    bool rackIsEmpty(uint32_t ch);
    void setRackFromServer(uint32_t ch, std::vector<RunRecord> runs, FreshNodes freshNodes);
    void buildRunParamBlocks(uint32_t ch, const std::vector<uint32_t>& memberIds,
                             std::vector<NodeStateRecord>& records);
    // Engine mutex held: pushes the state of the run hosting nodeId to its child.
    void pushRunState(uint32_t ch, uint32_t nodeId);
    void refreshRunNode(uint32_t ch, uint32_t nodeId);
    // Level thread: editors a child closed are closed in the shadow too.
    void syncClosedEditors();
    // Counts the mix thread's passes that took the command queue.
    uint64_t engineTick() const { return control.appliedGeneration.load(std::memory_order_acquire); }
    uint64_t rackShapeGeneration() const { return published.rackShapeGeneration.load(std::memory_order_acquire); }
    uint32_t channelBlockFrames(uint32_t ch) const;
    uint32_t channelPluginChannels(uint32_t ch) const;
    // Mix thread: a channel's stream format as plugin children should see it.
    void publishChannelFormat(uint32_t ch, uint32_t blockFrames, uint32_t channels) noexcept;
    // Frees what the mix thread handed back through the retire rings.
    void drainRetired();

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

    // What the level thread and the server load without a lock: the published
    // totals and counters, the persona masks, the inputs' drift, the device
    // side's open failures and the mix thread's finished passes.
    const PublishedState& publishedState() const { return published; }
    const PersonaState& personaState() const { return persona; }
    const std::array<std::atomic<float>, kChannels>& driftPpm() const { return handOver.streams.driftPpm; }
    DeviceOpenFailures deviceOpenFailures() const;
    uint64_t mixPassCount() const { return handOver.mixPassCount.load(std::memory_order_acquire); }
    // Every route's counters as their mirrors stand.
    RouteArray<RouteCounterValues> routeCounters() const;
    // Three counts per channel 0 to 6 (catch-up, empty, short) into out[21].
    void withheldTicks(uint64_t* out) const;
    uint64_t busWriteFailsTotal() const {
        return mix.busWriter.busWriteFailsTotal.load(std::memory_order_relaxed);
    }
    std::string copyPersonaStatusText();

    // Persona requests (client threads): they store and wake the voice build
    // worker; outcomes show only in the persona masks, counters and lines.
    // Channels outside 0 to 6 are ignored.
    void requestPersona(int ch, const PersonaConfig& config);
    void disablePersona(int ch);
    void prewarmPersona(const PersonaConfig& config, bool parkDefault);
    bool requestSuperseded(int ch, uint64_t generation);
    bool personaGenerationsChanged() const;  // voice mutex held
    bool personaGenerationsChangedLocked();
    // A new generation for an enabled slot, so the worker rebuilds its voice.
    void rerequestPersona(int ch);

    // Persona status and live controls (any engine thread).
    void personaStatus(int ch, PersonaStatus& out, bool consumePeak);
    bool personaLiveVoice(int ch, char* buffer, size_t capacity, double& blockMs, uint32_t& pitchBackend);
    void publishLiveVoice(int ch, const PersonaConfig& config);
    uint32_t personaAiMask();
    std::string personaStatusText() { return copyPersonaStatusText(); }
    int32_t personaCatchupDrops();
    bool setPersonaControl(int ch, int controlIndex, float value);
    bool setPersonaIndexRate(int ch, float indexRate);
    bool setPersonaPitch(int ch, int semitones);
    void moveBaselinesToRetiring(int ch, PersonaStage* stage);  // stage mutex held
    void foldRetiringCounters(int ch);                         // stage mutex held
    void takeLiveBaselines(int ch, PersonaStage& stage);       // stage mutex held

    // The voice build worker's hand-off of stages with the mix thread.
    bool waitForPersonaWork(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
    PersonaStageHandle detachLiveStage(int ch);
    PersonaStageHandle swapInStage(int ch, PersonaStageHandle stage);
    bool waitMixAck();
    void retireStageDetached(PersonaStageHandle stage);
    // Blocks until every stage handed to retireStageDetached is destroyed.
    void waitForRetiredStages();

    // Applying one consumed request (voice build worker).
    void personaApplyTarget(int ch, uint64_t generation, bool enabled, const PersonaConfig& config);
    void parkStage(const PersonaConfig& config, PersonaStageHandle stage);
    PersonaStageHandle takeParkedExact(const PersonaConfig& config);
    PersonaStageHandle takeParkedSameSession(const PersonaConfig& config);
    // True when the request was settled in place; false sends it to the pool path.
    bool residentRetarget(int ch, uint64_t generation, const PersonaConfig& config);
    void applyByPool(int ch, uint64_t generation, const PersonaConfig& config);
    // The shared model pool and the real-time gate of AI voices.
    void startPersonaPool();
    // True when the voice is refused (the caller retires the stage).
    bool publishPersonaVoice(int ch, uint64_t generation, const PersonaConfig& config, PersonaStage& stage);
    bool logPersonaDeadlineMiss(int ch, uint64_t generation, const RealTimeVerdict& verdict,
                                const std::string& titleTail, const std::string& verdictWord,
                                const std::string& contention, const std::string& because);
    bool poolCanaryPasses();
    void healPersonaPool();
    void idleRealTimeCheck();
    void idleCheckFailed(double deadlineMs, const std::string& text, PersonaStage* stage);

    // The drop watch's sample of the drop counters and stream context, read
    // from their atomic mirrors without the engine mutex; the voices' counts
    // are taken under their stage locks, which the mix thread never waits on
    // (level thread).
    void snapshotDropCounters(DropWatchSnapshot& out);
    // What stream a hardware output (0..5) writes: 0 none, 1 a render stream, 2 an ASIO output pair.
    uint32_t hardwareOutputKind(uint32_t output) const;
    // Whether the ASIO host runs a driver now.
    bool asioHostActive() const;

    // Test hook: output `out` carries the test pattern (TestOutputPattern)
    // in place of its strip's samples. Not reachable from any client.
    void setTestOutputPattern(uint32_t out, bool on);

    // The records the mix thread's code works on; tests and benchmarks that
    // drive passes themselves take them here.
    MixRecords mixRecords() noexcept;

    // The ASIO master (device thread; copyStatusText on the level thread).
    // The driver now running as master for the endpoint, or empty; what was
    // tried goes into the caller's open log.
    std::string acquireAsioMaster(const std::string& friendlyName, bool input, EngineEventLog<24>& openLog);
    void setAsioMaster(const std::string& name);
    void publishAsioPairs();
    void publishAsioLog();
    void superviseAsioMaster();
    void restartAsioMaster(uint64_t stamp);
    void releaseAsioMasterIfUnused();
    bool asioMasterInUse() const;
    // The pass size the device thread plans streams for, from the master it runs.
    PassSize asioPassSize() const;
    void copyStatusText(AsioStatusRecord& out);
    // The stream openers' ASIO route: whether the master serves the endpoint,
    // acquiring one when none is loaded; what was decided goes into the open log.
    AsioRoute asioInputRoute(const std::string& endpointId, StreamOpenLog& log);
    AsioRoute asioOutputRoute(int output, const std::string& endpointId, StreamOpenLog& log);
    bool sameDeviceAsAsioCapture(const std::string& friendlyName);

    static void deviceThreadMain(AudioEngine* engine);
    static void mixThreadMain(AudioEngine* engine);
    static void voiceBuildWorker(AudioEngine* engine);

    // The records, one per owner. Public for the mix thread's code, tests and
    // benchmarks; other threads use the setters and the read side above.
    // The mix record comes first so its channels (and their racks' nodes) go last.
    MixThreadState mix;         // the mix thread's alone once it runs
    ControlState control;       // control threads, under its mutexes
    MixSettings settings;       // control threads store, the mix thread reads
    PublishedState published;   // the mix thread writes, other threads read
    PersonaState persona;       // the persona code and the voice build worker
    RackRetirement retirement;  // the mix thread hands, drainRetired frees
    DeviceHandOver handOver;    // streams, the device-state lock and the mix thread's progress
    AsioMasterState asio;       // the ASIO host and its master record

    // ---- Threads ----
    std::thread deviceThread;
    std::thread mixThread;
    std::thread voiceWorker;
    bool started = false;
    TeardownLog* teardownLog = nullptr;  // main's; not owned

    // The mix side's stream bindings as the device thread may reach them once
    // the mix thread has ended; then the device thread's slots, streams and
    // request queue, last, so it goes first and finds every other member still there.
    std::unique_ptr<MixSideStreams> mixSideStreams;
    std::unique_ptr<EngineDeviceSide> deviceSide;
};
