/*
 * Runs once per pass to turn chain latencies and channel offsets into per-route read-back delays.
 * alignRoutes drives the sequence: it debounces both inputs, computes bus delays, adds offsets,
 * then steps each route towards its desired delay through a fade. The debouncers, the settle and
 * each route's dip live in MixThreadState between passes, so one change plays out over many
 * passes.
 */
#include "engine/core/routes/latency_alignment.h"

#include <algorithm>

#include "engine/core/control/mix_settings.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/dsp/dsp_node.h"

namespace {

constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;
constexpr uint32_t kSettleFrames = 12000;  // 250 ms
constexpr uint32_t kSettleGiveUpFactor = 8;  // 2 s

}  // namespace

uint32_t alignmentPasses(uint32_t passFrames) noexcept {
    // Passes of 480 frames give 12000 / 480 = 25. The floor of 1 covers passes longer than 12000
    // frames, and the zero test prevents a division by zero.
    return passFrames == 0 ? 1 : std::max(1u, kSettleFrames / passFrames);
}

int32_t debounceValue(int32_t value, LatencyDebouncer& d, uint32_t passes) noexcept {
    value = std::max(value, 0);
    if (value == d.candidate) {
        // The count stops at passes, so a value that holds for hours cannot overflow it.
        if (uint32_t(d.count) < passes) d.count += 1;
        if (uint32_t(d.count) >= passes) d.stable = d.candidate;
    } else {
        d.candidate = value;
        // The sighting that sets a candidate counts 0: with passes = 25, the value turns stable on
        // the 25th repeat after it.
        d.count = 0;
    }
    return d.stable;
}

AlignSettle settleChainLatencies(const int32_t* latencies, bool alignOn, uint32_t passes,
                                 LatencyDebouncer* debouncers, int32_t* stable, AlignSettle settle) noexcept {
    bool allSettled = true;
    for (uint32_t c = 0; c < kChannels; ++c) {
        stable[c] = debounceValue(latencies[c], debouncers[c], passes);
        if (debouncers[c].candidate != debouncers[c].stable) allSettled = false;
    }
    // Debouncing has already run, so stable[] stays current while alignment is off. Returning a
    // fresh settle makes the next switch-on start over.
    if (!alignOn) return AlignSettle{};
    if (!settle.done) {
        settle.passes += 1;
        // A latency that keeps changing cannot block alignment for good: with passes = 25 the
        // settle ends at pass 200 regardless. Once done, it stays done until alignment is switched
        // off.
        if ((allSettled && settle.passes >= passes) || settle.passes >= kSettleGiveUpFactor * passes)
            settle.done = true;
    }
    return settle;
}

void computeBusAlignment(const bool* aligned, uint32_t firstOutput, const int32_t* stable,
                         const RouteArray<uint8_t>& live, RouteArray<int32_t>& delays) noexcept {
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const bool on = o >= firstOutput && aligned[o];
        int32_t slowest = 0;
        if (on)
            for (uint32_t c = 0; c < kChannels; ++c)
                if (live.at(c, o)) slowest = std::max(slowest, stable[c]);
        // Every entry is written, zeros included, because the array keeps the last pass's delays.
        // Live channels with 480 and 100 samples get 0 and 380.
        for (uint32_t c = 0; c < kChannels; ++c)
            delays.at(c, o) = on && live.at(c, o) ? std::max(slowest - stable[c], 0) : 0;
    }
}

void addChannelOffsets(uint32_t firstOutput, const int32_t* offsets, const RouteArray<uint8_t>& live,
                       RouteArray<int32_t>& delays) noexcept {
    for (uint32_t o = firstOutput; o < kOutputs; ++o)
        for (uint32_t c = 0; c < kChannels; ++c)
            if (live.at(c, o) && offsets[c] > 0) delays.at(c, o) += offsets[c];
}

RouteDelayStep stepRouteDelay(int32_t desired, int32_t current, uint32_t readPosition, float& dip, float maxStep,
                              uint32_t historyHold) noexcept {
    const uint32_t back = uint32_t(std::max(current, 0));
    // The first test keeps the unsigned subtraction from wrapping.
    const bool ready = readPosition >= back && readPosition - back >= historyHold;
    const float target = current == desired && ready ? 0.0f : 1.0f;
    RouteDelayStep step;
    step.dipStart = dip;
    // A dip of 1 is silence. With maxStep 1, the first pass fades out at the old delay, the second
    // jumps while silent, and the third fades in if the history is ready.
    step.dipEnd = std::clamp(dip + std::clamp(target - dip, -maxStep, maxStep), 0.0f, 1.0f);
    // The jump happens only while the route is silent.
    step.delay = current != desired && dip >= 1.0f ? desired : current;
    dip = step.dipEnd;
    return step;
}

int32_t chainReportedLatency(const MixThreadState& mix, uint32_t channel) noexcept {
    int64_t sum = 0;
    // Empty rack places are skipped, and negative reports count as 0 so they cannot cancel another
    // node's latency.
    for (const DspNodePtr& node : mix.channels[channel].rack)
        if (node && !node->lockSwitch.requestedLock) sum += std::max(0, node->reportedLatencySamples(48000));
    return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

void alignRoutes(MixThreadState& mix, const MixSettings& settings, uint32_t passFrames) noexcept {
    const uint32_t passes = alignmentPasses(passFrames);
    int32_t latencies[kChannels];
    int32_t stable[kChannels];
    int32_t offsets[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c) latencies[c] = chainReportedLatency(mix, c);
    const bool alignOn = settings.channelAlign.load(std::memory_order_relaxed) != 0;
    mix.alignSettle = settleChainLatencies(latencies, alignOn, passes, mix.latencyDebounce.data(), stable,
                                           mix.alignSettle);
    for (uint32_t c = 0; c < kChannels; ++c)
        offsets[c] = debounceValue(mix.channelOffset[c], mix.offsetDebounce[c], passes);

    bool aligned[kOutputs] = {};
    for (uint32_t b = 0; b < MixThreadState::kBuses; ++b)
        aligned[MixThreadState::kFirstBusOutput + b] =
            mix.alignSettle.done && settings.busAlignFlags[b].load(std::memory_order_relaxed) != 0;
    RouteArray<uint8_t> live;
    for (uint32_t flat = 0; flat < kRouteCount; ++flat) live.entries[flat] = mix.routeState.entries[flat].live;
    RouteArray<int32_t>& delays = mix.alignDelays;
    computeBusAlignment(aligned, MixThreadState::kFirstBusOutput, stable, live, delays);
    // Must follow computeBusAlignment, which overwrites the delays. Offsets apply even to buses
    // that are not aligned.
    addChannelOffsets(MixThreadState::kFirstBusOutput, offsets, live, delays);

    // A full fade takes 240 frames: 120-frame passes move the dip by 0.5 each.
    const float maxStep = float(std::min(passFrames, 240u)) / 240.0f;
    for (uint32_t flat = 0; flat < kRouteCount; ++flat) {
        RouteState& route = mix.routeState.entries[flat];
        route.desiredDelay = delays.entries[flat];
        const RouteDelayStep step = stepRouteDelay(route.desiredDelay, route.delay, route.readPosition, route.dip,
                                                   maxStep, route.historyHold);
        route.dipStart = step.dipStart;
        route.dipEnd = step.dipEnd;
        route.delay = step.delay;
    }
}
