#include "engine/core/meters/mix_status_build.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/core/audio_engine.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/outputs/output_latency_parts.h"
#include "engine/base/try_lock_guard.h"
#include "engine/dsp/dsp_node.h"

namespace {
int32_t rackLatencyFrames(const ChannelState& channel) noexcept {
    int64_t sum = 0;
    for (const DspNodePtr& node : channel.rack)
        if (node && !node->lockSwitch.effectiveLock) sum += std::max(0, node->latencySamples(48000));
    return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

bool outputRequested(const AudioEngine& engine, uint32_t output) noexcept {
    return engine.routedChannelMask(output) != 0;
}

struct WorstOutput {
    int32_t output = -1;
    float total = 0.0f;
};

// Fills the ids and totals of the active outputs in [first, last) and finds the worst.
WorstOutput collectOutputs(AudioEngine& engine, uint32_t first, uint32_t last, const OutputLatencyParts* parts,
                           std::vector<int32_t>& ids, std::vector<float>& totals) noexcept {
    EngineMeters& m = *engine.meters;
    WorstOutput worst;
    for (uint32_t o = first; o < last; ++o) {
        const bool bus = o >= AudioEngine::kFirstBusOutput;
        const uint32_t b = bus ? o - AudioEngine::kFirstBusOutput : 0;
        OutputLatency& estimate = engine.mixSide.latency[o];
        if (!outputRequested(engine, o)) {
            estimate.outputPathLatencyMs = 0.0f;
            estimate.routeBacklogMs = 0.0f;
            if (bus) m.busDriverMs[b] = 0.0f;
            continue;
        }
        if (bus) {
            // What the bus writes last reported of the driver's own delay.
            m.busDriverMs[b] = engine.busWriter.buses[b].busLatencyMs;
            m.busDriverKnown[b] = engine.busWriter.buses[b].busLatencyKnown ? 1 : 0;
        }
        float total = parts[o].dspMs + estimate.outputPathLatencyMs + parts[o].personaMs + parts[o].timingMs;
        if (bus) total += m.busDriverMs[b];
        ids.push_back(int32_t(o));
        totals.push_back(total);
        if (total > 0.0f && total > worst.total) worst = {int32_t(o), total};
    }
    return worst;
}

float largestInternal(const AudioEngine& engine, uint32_t first, uint32_t last) noexcept {
    float largest = 0.0f;
    for (uint32_t o = first; o < last; ++o) largest = std::max(largest, engine.mixSide.latency[o].routeBacklogMs);
    return largest;
}
}  // namespace

void publishMixStatus(AudioEngine& engine, const PassClock& pass, bool timerWait) noexcept {
    EngineMeters& m = *engine.meters;
    MixStatus& s = m.building;
    s.clockSource.clear();
    s.clockDevice.clear();
    s.hwActiveStripIds.clear();
    s.hwActiveStripLatencies.clear();
    s.busActiveStripIds.clear();
    s.busActiveStripLatencies.clear();
    // No ASIO clock runs in this engine, so no pass names a master device.
    s.clockSource = pass.asioPaced ? "asio" : (timerWait ? "timer" : "none");
    s.sampleRate = 48000;
    s.tickFrames = pass.asioPaced ? uint32_t(pass.passBlock) : pass.frames;

    std::array<int32_t, AudioEngine::kChannels> rack{}, persona{};
    const uint32_t faults = engine.personaFaultMask.load(std::memory_order_relaxed);
    s.personaActiveCount = 0;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        rack[c] = rackLatencyFrames(engine.channels[c]);
        // A live stage adds no latency of its own here: `persona` stays 0.
        if (engine.liveStage[c].load(std::memory_order_acquire) && !(faults & (1u << c))) s.personaActiveCount += 1;
    }
    // Routes carry no alignment delay in this engine: every delay is 0.
    static constexpr std::array<int32_t, AudioEngine::kRoutes> kNoDelays{};
    std::array<OutputLatencyParts, AudioEngine::kOutputs> parts;
    outputLatencyParts(48000, rack.data(), persona.data(), engine.routeEnabled.data(), kNoDelays.data(),
                       parts.data());

    const WorstOutput hw = collectOutputs(engine, 0, AudioEngine::kFirstBusOutput, parts.data(),
                                          s.hwActiveStripIds, s.hwActiveStripLatencies);
    s.hwLatencyMs = hw.output >= 0 ? hw.total : 0.0f;
    s.hwDspLatencyMs = hw.output >= 0 ? parts[hw.output].dspMs : 0.0f;
    s.hwPersonaLatencyMs = hw.output >= 0 ? parts[hw.output].personaMs : 0.0f;
    s.hwTimingLatencyMs = hw.output >= 0 ? parts[hw.output].timingMs : 0.0f;
    s.hwEngineInternalMs = largestInternal(engine, 0, AudioEngine::kFirstBusOutput);

    const WorstOutput bus = collectOutputs(engine, AudioEngine::kFirstBusOutput, AudioEngine::kOutputs, parts.data(),
                                           s.busActiveStripIds, s.busActiveStripLatencies);
    const uint32_t wb = bus.output >= 0 ? uint32_t(bus.output) - AudioEngine::kFirstBusOutput : 0;
    s.busLatencyMs = bus.output >= 0 ? bus.total : 0.0f;
    s.busDspLatencyMs = bus.output >= 0 ? parts[bus.output].dspMs : 0.0f;
    s.busPersonaLatencyMs = bus.output >= 0 ? parts[bus.output].personaMs : 0.0f;
    s.busTimingLatencyMs = bus.output >= 0 ? parts[bus.output].timingMs : 0.0f;
    s.busDriverLatencyMs = bus.output >= 0 ? m.busDriverMs[wb] : 0.0f;
    s.busDriverLatencyKnown = bus.output >= 0 ? m.busDriverKnown[wb] : 0;
    s.busEngineInternalMs = largestInternal(engine, AudioEngine::kFirstBusOutput, AudioEngine::kOutputs);

    tryLockGuard lock(engine.statusMutex);
    if (!lock) {
        engine.health.mix.statusPublishMisses.add(1);
        return;
    }
    std::swap(s, engine.mixStatus);
}
