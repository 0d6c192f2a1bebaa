// The level thread's reads of what the mix thread measured: copies under the
// meter and status mutexes, and loudness readings guarded by the reset words
// so that a reading taken during a reset shows no data rather than half of it.
#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/core/audio_engine.h"

// Peaks are taken and start over, so each call sees the highest published since the last one; RMS
// values are only copied and stay for the next call.
void AudioEngine::takeInputMeters(MeterLevels& out) {
    std::lock_guard<std::mutex> lock(published.meterMutex);
    PublishedMeters& p = published.meters;
    out.inputPeakDb = std::exchange(p.inputPeakDb, {});
    out.inputRmsDb = p.inputRmsDb;
    out.inputPrePeakDb = std::exchange(p.inputPrePeakDb, {});
    out.outputPeakDb = std::exchange(p.outputPeakDb, {});
    out.outputRmsDb = p.outputRmsDb;
    // The exchange left zeros behind, and 0 dB would read as full scale. The fill has to happen
    // under the same lock, before the mix thread can publish again.
    p.inputPeakDb.fill(-150.0f);
    p.inputPrePeakDb.fill(-150.0f);
    p.outputPeakDb.fill(-150.0f);
}

void AudioEngine::takeMeterCounters(LimiterLevels& out) {
    std::lock_guard<std::mutex> lock(published.meterMutex);
    PublishedMeters& p = published.meters;
    out.gainReductionDb = p.limiterGrDb;
    out.dutyPct = p.limiterDutyPct;
    // Gain reduction starts over once read, while the duty, a share over a long window, is left
    // standing.
    p.limiterGrDb.fill(0.0f);
}

void AudioEngine::readOutputMeters(OutputLevelsReading& out) const {
    const EngineMeters& m = *mix.meters;
    for (uint32_t o = 0; o < kOutputs; ++o) {
        // Loaded before the readings, with acquire order, so that they cannot be taken ahead of
        // it.
        const uint32_t version = m.resetVersion[o].load(std::memory_order_acquire);
        const uint32_t requested = settings.loudnessResets[o].load(std::memory_order_acquire);
        const uint32_t applied = m.resetApplied[o].load(std::memory_order_acquire);
        out.outputs[o] = readOutputLoudness(m.output[o]);
        out.paired[o] = readPairedLoudness(m.paired[o]);
        // Keeps the loudness loads above from sinking below the second version load, where a reset
        // could slip in unseen.
        std::atomic_thread_fence(std::memory_order_acquire);
        // The request must have been applied, the version be even and not have moved. From version
        // 4, a reset that begins during the reading shows 5 and a finished one 6; both discard it.
        const bool noResetUnderWay = requested == applied && (version & 1u) == 0 &&
                             m.resetVersion[o].load(std::memory_order_acquire) == version;
        if (noResetUnderWay) continue;
        OutputLoudnessReading& r = out.outputs[o];
        r.rollingLufs = kNoLoudness;
        r.rollingSeconds = 0;
        r.rollingReady = false;
        r.integratedLufs = kNoLoudness;
        r.noiseFloorDb = kNoNoiseFloor;
        out.paired[o] = PairedLoudnessReading{};
    }
    for (uint32_t c = 0; c < kChannels; ++c)
        for (uint32_t o = 0; o < kOutputs; ++o) out.routeLufs[c][o] = m.route.at(c, o).shortTermLufs;
}

void AudioEngine::readMomentaryLoudness(float* out) const {
    // The leading :: picks the free function, which the member of the same name would otherwise
    // hide.
    for (uint32_t o = 0; o < kOutputs; ++o) out[o] = ::readMomentaryLoudness(mix.meters->output[o]);
}

void AudioEngine::copyMixStatus(MixStatus& out) {
    std::lock_guard<std::mutex> lock(published.statusMutex);
    out = published.mixStatus;
}

void AudioEngine::copyNodeTelemetry(std::vector<NodeTelemetrySlot>& out) {
    if (&out == &published.publishedTelemetry) return;
    std::lock_guard<std::mutex> lock(published.statusMutex);
    out = published.publishedTelemetry;
}
