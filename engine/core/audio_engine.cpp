#include "engine/core/audio_engine.h"

#include <cstdio>

#include "engine/base/teardown_log.h"
#include "engine/core/outputs/control_device.h"
#include "engine/core/mix/stream_adoption.h"
#include "engine/devices/device_side.h"

AudioEngine::AudioEngine(std::vector<AsioDriverInfo> drivers, std::vector<DeviceInfo> captures,
                         std::vector<DeviceInfo> renders)
    : asioDrivers(std::move(drivers)), captureEndpoints(std::move(captures)), renderEndpoints(std::move(renders)) {
    routeGain.fill(1.0f);
    routeGainNow.fill(1.0f);
    outputGain.fill(1.0f);
    outputAudibleGain.fill(1.0f);
    for (auto& flag : busAlignFlags) flag.store(1, std::memory_order_relaxed);
    routeLevelDb.fill(-200.0f);

    // Room for 32 nodes per rack, so the mix thread inserts without allocating.
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
        auto& rack = channels[ch].rack;
        if (rack.capacity() < kRackReserve) rack.reserve(kRackReserve);
        rackCapacity[ch] = rack.capacity();
    }
    mixStatus.reserveForBuilding();
    publishedTelemetry.reserve(64);
    mixSideStreams = makeMixSideStreams(*this);
    deviceSide = std::make_unique<EngineDeviceSide>(handOver, *mixSideStreams, *health.events, renderEndpoints);
}

// The device thread: each pass applies the queued device requests and, while
// the mix thread runs, reconciles every input and output with them; when the
// engine stops it releases every stream before it ends.
void AudioEngine::deviceThreadMain(AudioEngine* engine) { engine->deviceSide->run(); }

void AudioEngine::start(bool openDriver) {
    if (started) return;
    started = true;
    prepare(openDriver);

    deviceSide->markRunning();
    deviceThread = std::thread(deviceThreadMain, this);
    handOver.mixRunning.store(1);
    mixThread = std::thread(mixThreadMain, this);
    voiceRunning.store(1);
    voiceWorker = std::thread(voiceBuildWorker, this);
}

void AudioEngine::prepare(bool openDriver) {
    if (controlHandle) {  // a second prepare opens a new handle under a new generation
        CloseHandle(controlHandle);
        controlHandle = nullptr;
    }
    if (openDriver) {
        HANDLE h = openControlDevice();
        if (!h) {
            std::printf("[AudioEngine] Vocari driver control device unavailable (CreateFileW err=%u)"
                        " - buses 1..6 will be silent until the driver is installed\n",
                        static_cast<unsigned>(GetLastError()));
        } else {
            controlHandle = h;
            std::printf("[AudioEngine] Vocari driver control device opened \xE2\x80\x94 bus IOCTL write path active\n");
        }
        std::fflush(stdout);
    }
    controlHandleGeneration.fetch_add(1, std::memory_order_relaxed);

    laneBuffer.resize(768032);
    laneScratch.resize(288000);
    busRequestBuffer.resize(65576);
    for (auto& staging : busStaging)
        if (staging.capacity() < 196608) staging.reserve(196608);
    nodeTelemetry.resize(32);
}

void AudioEngine::setTestOutputPattern(uint32_t out, bool on) {
    if (out >= kOutputs) return;
    if (on)
        testPattern.outputMask.fetch_or(1u << out);
    else
        testPattern.outputMask.fetch_and(~(1u << out));
}

namespace {
void logStep(TeardownLog* log, const char* step) {
    if (log) log->step(step);
}

// Joins a worker that is still joinable; a worker joined before is skipped.
bool joinOnce(std::thread& t) {
    if (!t.joinable()) return false;
    t.join();
    return true;
}
}  // namespace

void AudioEngine::joinWorkers() {
    {
        std::lock_guard<std::mutex> lock(voiceMutex);
        voiceRunning.store(0);
    }
    voiceWake.notify_all();
    if (joinOnce(voiceWorker)) logStep(teardownLog, "engine: voice build worker joined");

    handOver.mixRunning.store(0);
    if (joinOnce(mixThread)) logStep(teardownLog, "engine: mix thread joined");
}

AudioEngine::~AudioEngine() {
    joinWorkers();

    deviceSide->stop();
    joinOnce(deviceThread);
    logStep(teardownLog, "engine: device thread joined, every stream released");

    drainRetired();
    logStep(teardownLog, "engine: rack nodes freed");

    if (controlHandle) {
        CloseHandle(controlHandle);
        controlHandle = nullptr;
    }
    logStep(teardownLog, "engine: driver handle closed");
    // The members go now, the channel records (and the nodes of their racks) last.
}

void AudioEngine::drainRetired() {
    std::lock_guard<std::mutex> lock(retireMutex);
    const uint32_t nodesWritten = nodeRetireRing.writeIndex.load(std::memory_order_acquire);
    uint32_t read = nodeRetireRing.readIndex.load(std::memory_order_relaxed);
    for (; read != nodesWritten; ++read) {
        nodeRetireRing.slots[read & (nodeRetireRing.kSlots - 1)].clear();  // deletes the nodes
        nodeRetireRing.readIndex.store(read + 1, std::memory_order_release);
    }
    const uint32_t commandsWritten = commandRetireRing.writeIndex.load(std::memory_order_acquire);
    read = commandRetireRing.readIndex.load(std::memory_order_relaxed);
    for (; read != commandsWritten; ++read) {
        clearCommands(commandRetireRing.slots[read & (nodeRetireRing.kSlots - 1)]);
        commandRetireRing.readIndex.store(read + 1, std::memory_order_release);
    }
}
