/*
 * Builds the engine's parts, runs its device, mix and voice build threads, and takes them down in
 * a fixed order. The constructor wires the ASIO routing and supervision into the device side as
 * callbacks, and start prepares the buffers and the driver handle before the first thread exists.
 * Threads are told to stop through shared flags and then joined. Teardown ends the users of a
 * resource before the resource itself: workers first, then streams, retired nodes and the driver
 * handle.
 */
#include "engine/core/audio_engine.h"

#include <cstdio>

#include "engine/base/teardown_log.h"
#include "engine/core/outputs/control_device.h"
#include "engine/core/mix/stream_adoption.h"
#include "engine/devices/slot_reconciler.h"
#include "engine/devices/device_side.h"
#include "engine/persona/persona_probe_settings.h"
#include "platform/win/thread_start.h"

AudioEngine::AudioEngine(std::vector<AsioDriverInfo> drivers, std::vector<DeviceInfo> captures,
                         std::vector<DeviceInfo> renders) {
    control.asioDrivers = std::move(drivers);
    control.captureEndpoints = std::move(captures);
    control.renderEndpoints = std::move(renders);
    for (uint32_t ch = 0; ch < kChannels; ++ch) control.rackCapacity[ch] = mix.channels[ch].rack.capacity();
    // The mix-side streams have to exist first, because the device side is constructed from them.
    mixSideStreams = makeMixSideStreams(mix, handOver);
    deviceSide = std::make_unique<EngineDeviceSide>(handOver, *mixSideStreams, *published.health.events,
                                                    control.renderEndpoints);
    // These callbacks capture this, so the engine must stay at one address for as long as the
    // device side can call them.
    deviceSide->afterReconcile = [this] { superviseAsioMaster(); };
    deviceSide->afterRelease = [this] { releaseAsioMasterIfUnused(); };
    deviceSide->passSize = [this] { return asioPassSize(); };
    deviceSide->captureStreams().asioRouter = [this](const std::string& id, StreamOpenLog& log) {
        return asioInputRoute(id, log);
    };
    deviceSide->renderStreams().asioRouter = [this](int output, const std::string& id, StreamOpenLog& log) {
        return asioOutputRoute(output, id, log);
    };
}

MixRecords AudioEngine::mixRecords() noexcept {
    return MixRecords{mix, settings, published, persona, handOver, control, retirement, deviceSide.get(), &asio};
}

// The device thread: each pass applies the queued device requests and, while
// the mix thread runs, reconciles every input and output with them; when the
// engine stops it releases every stream before it ends.
void AudioEngine::deviceThreadMain(AudioEngine* engine) { engine->deviceSide->run(); }

// A second call does nothing. The flag is a plain test and set, so calls must not race each other,
// and joinWorkers leaves it set.
void AudioEngine::start(bool openDriver) {
    if (started) return;
    started = true;
    prepare(openDriver);

    deviceSide->markRunning();
    deviceThread = startThread(deviceThreadMain, this);
    // The flag is raised before the thread starts, so the mix thread cannot begin by reading the 0
    // that means stop. workerRunning is set ahead of the voice worker for the same reason.
    handOver.mixRunning.store(1);
    mixThread = startThread(mixThreadMain, this);
    persona.faultSwitches = readPersonaFaultSwitches();
    persona.workerRunning.store(true);
    (void)personaProbeSettings();  // the probe switches are read here, once
    voiceWorker = startThread(voiceBuildWorker, this);
}

void AudioEngine::prepare(bool openDriver) {
    if (mix.controlHandle) {  // a second prepare opens a new handle under a new generation
        CloseHandle(mix.controlHandle);
        // Cleared at once, so that a failed or skipped reopening below leaves null rather than a
        // closed handle.
        mix.controlHandle = nullptr;
    }
    if (openDriver) {
        HANDLE h = openControlDevice();
        if (!h) {
            std::printf("[AudioEngine] Vocari driver control device unavailable (CreateFileW err=%u)"
                        " - buses 1..6 will be silent until the driver is installed\n",
                        static_cast<unsigned>(GetLastError()));
        } else {
            mix.controlHandle = h;
            std::printf("[AudioEngine] Vocari driver control device opened \xE2\x80\x94 bus IOCTL write path active\n");
        }
        std::fflush(stdout);
    }
    // The generation advances even when no handle was opened, so state tied to the earlier handle
    // can be told from the present one.
    mix.controlHandleGeneration.fetch_add(1, std::memory_order_relaxed);
    deviceSide->captureStreams().controlDeviceOpen.store(mix.controlHandle != nullptr);

    // The large buffers get their size here, before start launches the mix thread, rather than
    // growing during a pass. A repeated prepare finds them at size already and allocates nothing
    // for them.
    mix.laneBuffer.resize(768032);
    mix.laneScratch.resize(288000);
    mix.busRequestBuffer.resize(65576);
    for (auto& staging : mix.busStaging)
        if (staging.capacity() < 196608) staging.reserve(196608);
    mix.nodeTelemetry.resize(32);
}

// Each output owns one bit, changed atomically so that the other outputs keep theirs: output 2
// sets or clears 0b100. The range check also keeps the shift within the mask.
void AudioEngine::setTestOutputPattern(uint32_t out, bool on) {
    if (out >= kOutputs) return;
    if (on)
        mix.testPattern.outputMask.fetch_or(1u << out);
    else
        mix.testPattern.outputMask.fetch_and(~(1u << out));
}

namespace {
void logStep(TeardownLog* log, const char* step) {
    if (log) log->step(step);
}

// Joins a worker that is still joinable; a worker joined before is skipped.
bool joinOnce(std::thread& t) {
    // join throws on a thread that never started or was joined before; this test lets the
    // destructor call joinWorkers again, or run on an engine that was never started.
    if (!t.joinable()) return false;
    t.join();
    return true;
}
}  // namespace

void AudioEngine::joinWorkers() {
    {
        // The flags change under the mutex so that a worker which tests them while holding it
        // cannot miss the notification between its test and its wait.
        std::lock_guard<std::mutex> lock(persona.voiceMutex);
        persona.engineStopping.store(true);
        persona.workerRunning.store(false);
    }
    persona.voiceCv.notify_all();
    if (joinOnce(voiceWorker)) logStep(teardownLog, "engine: voice build worker joined");

    handOver.mixRunning.store(0);
    if (joinOnce(mixThread)) logStep(teardownLog, "engine: mix thread joined");
}

AudioEngine::~AudioEngine() {
    joinWorkers();
    // Retired stages are waited for before the abandoned ones are destroyed, and both come after
    // the join of the worker and mix threads.
    waitForRetiredStages();
    for (PersonaStageHandle& stage : persona.abandonedStages) PersonaStage::destroy(stage);
    persona.abandonedStages.clear();

    // The device thread releases every stream as it ends, so it is stopped only after the mix
    // thread, which plays through those streams, has gone.
    deviceSide->stop();
    joinOnce(deviceThread);
    logStep(teardownLog, "engine: device thread joined, every stream released");

    // With all three threads joined, none of them can retire anything more, so this drain is the
    // last one needed.
    drainRetired();
    logStep(teardownLog, "engine: rack nodes freed");

    if (mix.controlHandle) {
        CloseHandle(mix.controlHandle);
        mix.controlHandle = nullptr;
    }
    logStep(teardownLog, "engine: driver handle closed");
    // The members go now, the channel records (and the nodes of their racks) last.
}

// Frees what was retired in both rings, up to the write index read on entry; later entries wait
// for the next drain. The mutex keeps two drains from clearing the same slot.
void AudioEngine::drainRetired() {
    std::lock_guard<std::mutex> lock(retirement.retireMutex);
    auto& nodeRetireRing = retirement.nodeRetireRing;
    auto& commandRetireRing = retirement.commandRetireRing;
    const uint32_t nodesWritten = nodeRetireRing.writeIndex.load(std::memory_order_acquire);
    uint32_t read = nodeRetireRing.readIndex.load(std::memory_order_relaxed);
    // The indexes run freely and may wrap, hence != instead of <: from read 4294967295 to written
    // 2, three slots are freed. The mask picks the slot, which requires a power of two for kSlots.
    for (; read != nodesWritten; ++read) {
        nodeRetireRing.slots[read & (nodeRetireRing.kSlots - 1)].clear();  // deletes the nodes
        // Published after the clear and with release, so a writer that sees the new index finds
        // the slot already empty.
        nodeRetireRing.readIndex.store(read + 1, std::memory_order_release);
    }
    const uint32_t commandsWritten = commandRetireRing.writeIndex.load(std::memory_order_acquire);
    read = commandRetireRing.readIndex.load(std::memory_order_relaxed);
    for (; read != commandsWritten; ++read) {
        clearCommands(commandRetireRing.slots[read & (nodeRetireRing.kSlots - 1)]);
        commandRetireRing.readIndex.store(read + 1, std::memory_order_release);
    }
}

// The caller provides kChannels * 3 values, laid out channel by channel: channel 2 with r = 1
// lands at index 7. Each counter is read on its own, so the set need not belong to one instant.
void AudioEngine::withheldTicks(uint64_t* out) const {
    for (uint32_t c = 0; c < kChannels; ++c)
        for (uint32_t r = 0; r < 3; ++r)
            out[c * 3 + r] = published.channelWithheldTicks[c][r].load(std::memory_order_relaxed);
}

// The four masks are loaded separately and relaxed, so a reconcile pass in between can leave them
// from different moments; that suits a status report, not a decision needing them to agree.
DeviceOpenFailures AudioEngine::deviceOpenFailures() const {
    const SlotReconciler& outputs = deviceSide->outputSlots();
    const SlotReconciler& inputs = deviceSide->inputSlots();
    DeviceOpenFailures f;
    f.outputFailed = outputs.openFailedMask.load(std::memory_order_relaxed);
    f.inputFailed = inputs.openFailedMask.load(std::memory_order_relaxed);
    f.outputExclusive = outputs.openExclusiveMask.load(std::memory_order_relaxed);
    f.inputExclusive = inputs.openExclusiveMask.load(std::memory_order_relaxed);
    return f;
}
