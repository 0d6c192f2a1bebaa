/*
 * Gathers the latency and clock figures of one pass in a record private to the mix thread, then
 * swaps it with the published one. Rack, persona and route delays become per-output parts;
 * collectOutputs adds the path and driver delays, lists the routed outputs and finds the worst,
 * once for the outputs below kFirstBusOutput and once for the buses. The swap returns the
 * previously published record, whose buffers the next pass reuses. When the status mutex is busy,
 * the built record is not published and the next pass overwrites it.
 */
#include "engine/core/meters/mix_status_build.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/core/meters/pass_meters.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/persona_state.h"
#include "engine/core/channels/persona_input.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/outputs/output_latency_parts.h"
#include "engine/base/try_lock_guard.h"
#include "engine/dsp/dsp_node.h"

namespace {
constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;
constexpr uint32_t kFirstBusOutput = MixThreadState::kFirstBusOutput;
constexpr int32_t kMaxPersonaLatencyFrames = 48000;  // a declared latency beyond a second is no latency

// Sums the rack's latencies at 48 kHz, leaving out empty slots and nodes under an effective lock.
// A negative latency counts as 0, so 100, -5 and 200 give 300. The 64-bit sum is capped before it
// is narrowed, so it can't wrap.
int32_t rackLatencyFrames(const ChannelState& channel) noexcept {
    int64_t sum = 0;
    for (const DspNodePtr& node : channel.rack)
        if (node && !node->lockSwitch.effectiveLock) sum += std::max(0, node->latencySamples(48000));
    return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

bool outputRequested(const MixThreadState& mix, uint32_t output) noexcept {
    return routedChannelMask(mix, output) != 0;
}

// An output of -1 means no active output had a total above zero; callers must test it before using
// it as an index.
struct WorstOutput {
    int32_t output = -1;
    float total = 0.0f;
};

// Fills the ids and totals of the active outputs in [first, last) and finds the worst.
WorstOutput collectOutputs(MixThreadState& mix, uint32_t first, uint32_t last, const OutputLatencyParts* parts,
                           std::vector<int32_t>& ids, std::vector<float>& totals) noexcept {
    EngineMeters& m = *mix.meters;
    WorstOutput worst;
    for (uint32_t o = first; o < last; ++o) {
        const bool bus = o >= kFirstBusOutput;
        const uint32_t b = bus ? o - kFirstBusOutput : 0;
        OutputLatency& estimate = mix.mixSide.latency[o];
        // An unrouted output has its old estimates cleared as well as being skipped.
        // largestInternal scans every output in the range, so it has to run after this, or a stale
        // backlog could win.
        if (!outputRequested(mix, o)) {
            estimate.outputPathLatencyMs = 0.0f;
            estimate.routeBacklogMs = 0.0f;
            if (bus) m.busDriverMs[b] = 0.0f;
            continue;
        }
        if (bus) {
            // What the bus writes last reported of the driver's own delay.
            m.busDriverMs[b] = mix.busWriter.buses[b].busLatencyMs;
            m.busDriverKnown[b] = mix.busWriter.buses[b].busLatencyKnown ? 1 : 0;
        }
        // For example, 1 ms of DSP, 10 of path, 0 of persona and 2 of timing make 13; a bus with a
        // 5 ms driver delay reaches 18.
        float total = parts[o].dspMs + estimate.outputPathLatencyMs + parts[o].personaMs + parts[o].timingMs;
        if (bus) total += m.busDriverMs[b];
        // Outputs with a total of zero are listed too. MixStatus reserves room for 12 entries, and
        // a longer list would allocate on the mix thread.
        ids.push_back(int32_t(o));
        totals.push_back(total);
        // The strict comparison keeps the lowest output number when totals are equal.
        if (total > 0.0f && total > worst.total) worst = {int32_t(o), total};
    }
    return worst;
}

// Looks for the largest backlog on its own, so the result may belong to a different output than
// the worst total.
float largestInternal(const MixThreadState& mix, uint32_t first, uint32_t last) noexcept {
    float largest = 0.0f;
    for (uint32_t o = first; o < last; ++o) largest = std::max(largest, mix.mixSide.latency[o].routeBacklogMs);
    return largest;
}
}  // namespace

void publishMixStatus(const MixRecords& records, const PassClock& pass, bool timerWait) noexcept {
    MixThreadState& mix = records.mix;
    EngineMeters& m = *mix.meters;
    MixStatus& s = m.building;
    // After a swap this record holds an older status, so each list must be emptied before it is
    // filled. Clearing keeps the capacity.
    s.clockSource.clear();
    s.clockDevice.clear();
    s.hwActiveStripIds.clear();
    s.hwActiveStripLatencies.clear();
    s.busActiveStripIds.clear();
    s.busActiveStripLatencies.clear();
    s.clockSource = pass.asioPaced ? "asio" : (timerWait ? "timer" : "none");
    if (pass.asioPaced && pass.masterName) s.clockDevice = pass.masterName;
    s.sampleRate = 48000;
    s.tickFrames = pass.asioPaced ? uint32_t(pass.passBlock) : pass.frames;

    std::array<int32_t, kChannels> rack{}, persona{};
    const uint32_t faults = records.persona.stageFaultMask.load(std::memory_order_relaxed);
    s.personaActiveCount = 0;
    for (uint32_t c = 0; c < kChannels; ++c) {
        rack[c] = rackLatencyFrames(mix.channels[c]);
        // A stage whose worker died or stalled delays nothing it plays.
        if (!records.persona.liveStage[c].load(std::memory_order_acquire) || (faults & (1u << c))) continue;
        s.personaActiveCount += 1;
        const int32_t declared = personaLatencyFrames(records.persona, c);
        // A declared latency outside 1 to 48000 frames adds no delay, yet the stage still counts
        // as active: 480 is kept, 48001 becomes 0.
        persona[c] = declared >= 1 && declared <= kMaxPersonaLatencyFrames ? declared : 0;
    }
    RouteArray<int32_t> delays;
    // Copies the delays alone out of the route states, in the same flat order, as
    // outputLatencyParts takes them.
    for (uint32_t flat = 0; flat < kRouteCount; ++flat) delays.entries[flat] = mix.routeState.entries[flat].delay;
    std::array<OutputLatencyParts, kOutputs> parts;
    outputLatencyParts(48000, rack.data(), persona.data(), mix.routeEnabled, delays, parts.data());

    const WorstOutput hw = collectOutputs(mix, 0, kFirstBusOutput, parts.data(),
                                          s.hwActiveStripIds, s.hwActiveStripLatencies);
    s.hwLatencyMs = hw.output >= 0 ? hw.total : 0.0f;
    s.hwDspLatencyMs = hw.output >= 0 ? parts[hw.output].dspMs : 0.0f;
    s.hwPersonaLatencyMs = hw.output >= 0 ? parts[hw.output].personaMs : 0.0f;
    s.hwTimingLatencyMs = hw.output >= 0 ? parts[hw.output].timingMs : 0.0f;
    s.hwEngineInternalMs = largestInternal(mix, 0, kFirstBusOutput);

    const WorstOutput bus = collectOutputs(mix, kFirstBusOutput, kOutputs, parts.data(),
                                           s.busActiveStripIds, s.busActiveStripLatencies);
    // The driver arrays start at the first bus, so output kFirstBusOutput + 2 reads entry 2. The 0
    // used when there is no worst bus is never read, as the lines below test bus.output first.
    const uint32_t wb = bus.output >= 0 ? uint32_t(bus.output) - kFirstBusOutput : 0;
    s.busLatencyMs = bus.output >= 0 ? bus.total : 0.0f;
    s.busDspLatencyMs = bus.output >= 0 ? parts[bus.output].dspMs : 0.0f;
    s.busPersonaLatencyMs = bus.output >= 0 ? parts[bus.output].personaMs : 0.0f;
    s.busTimingLatencyMs = bus.output >= 0 ? parts[bus.output].timingMs : 0.0f;
    s.busDriverLatencyMs = bus.output >= 0 ? m.busDriverMs[wb] : 0.0f;
    s.busDriverLatencyKnown = bus.output >= 0 ? m.busDriverKnown[wb] : 0;
    s.busEngineInternalMs = largestInternal(mix, kFirstBusOutput, kOutputs);

    PublishedState& published = records.published;
    // Trying instead of waiting keeps a reader from stalling the mix thread; the miss is counted
    // and readers keep the earlier status.
    tryLockGuard lock(published.statusMutex);
    if (!lock) {
        published.health.mix.statusPublishMisses.add(1);
        return;
    }
    // Exchanges the strings' and vectors' storage instead of copying it, which keeps the time
    // under the lock short.
    std::swap(s, published.mixStatus);
}
