// The mix thread's side of the meters: silence fills, loudness resets and the
// publication under the meter mutex.
#include <algorithm>

#include "engine/base/try_lock_guard.h"
#include "engine/core/control/mix_settings.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"

namespace {
constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;
constexpr uint32_t kFirstBusOutput = MixThreadState::kFirstBusOutput;
}  // namespace

// Bit c of the result is set when channel c has an enabled route to the output, so routes from
// channels 0 and 3 give 9. An output out of range gives 0, the same answer as an output with no
// routes.
uint32_t routedChannelMask(const MixThreadState& mix, uint32_t output) noexcept {
    uint32_t mask = 0;
    if (output >= kOutputs) return 0;
    for (uint32_t c = 0; c < kChannels; ++c)
        if (mix.routeEnabled.at(c, output)) mask |= 1u << c;
    return mask;
}

// Brings the measures of each output up to the length of a pass. The fed flags that
// measureOutputBlock sets tell which outputs had audio since the last settle; the others get n
// frames of silence, so their averages age instead of holding the last sound. Clearing the flags
// afterwards is what lets the next pass be judged afresh.
void settleOutputMeasures(MixThreadState& mix, int32_t frames) noexcept {
    if (frames <= 0) return;
    EngineMeters& m = *mix.meters;
    const uint32_t n = uint32_t(frames);
    for (uint32_t o = 0; o < kOutputs; ++o) {
        settleMeterWindow(mix.outputStage[o].meter, n);
        // The limiter statistics count samples, two per stereo frame, so 480 frames go in as 960
        // samples with none limited; a gain of 1.0 is no reduction.
        if (!m.limiterFed[o]) feedLimiterStats(m.limiter[o], 0, 2 * n, 1.0f);
        m.limiterFed[o] = 0;
        if (!m.loudnessFed[o]) {
            feedOutputSilence(m.output[o], n);
            if (o >= kFirstBusOutput) feedPairedSilence(m.paired[o], n);
        }
        m.loudnessFed[o] = 0;
    }
}

// Passes the frames through the output, channel and route meters as time without new audio. The
// check must come before the casts, since -1 would turn into 4294967295 frames.
void advanceWithheldFrames(MixThreadState& mix, int32_t frames) noexcept {
    if (frames <= 0) return;
    settleOutputMeasures(mix, frames);
    settleChannelMeters(mix, uint32_t(frames));
    settleRouteMeters(mix, uint32_t(frames));
}

// A request is a changed number rather than a flag. Any difference from the applied number causes
// one reset, so several requests between two calls merge into one.
void applyLoudnessResets(MixThreadState& mix, const MixSettings& settings) noexcept {
    EngineMeters& m = *mix.meters;
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const uint32_t requested = settings.loudnessResets[o].load(std::memory_order_acquire);
        if (requested == m.resetApplied[o].load(std::memory_order_relaxed)) continue;
        // The version is raised once before and once after the clear. A reader that sees it change
        // across its own read can tell that it may have mixed old and cleared values.
        m.resetVersion[o].fetch_add(1, std::memory_order_acq_rel);
        OutputLoudness& out = m.output[o];
        for (auto& bin : out.histogram) bin = 0;
        out.histogramTotal = 0;
        // Only the counts go to zero; the block rings and their write positions stay as they are.
        // shortCount is left alone, so short-term loudness carries on through a reset.
        out.rollingCount = 0;
        out.rawCount = 0;
        m.paired[o].count = 0;
        m.resetVersion[o].fetch_add(1, std::memory_order_acq_rel);
        // Stored after the clear is complete, so a thread that acquires this number also sees the
        // emptied histogram and counts.
        m.resetApplied[o].exchange(requested, std::memory_order_acq_rel);
    }
}

// Only tries the lock, so the mix thread never waits for a reader. A miss returns before any
// window is read, and because readMeterWindow clears the peak it returns, that order keeps the
// peaks in their windows for the next successful call.
void publishMeters(MixThreadState& mix, PublishedState& published) noexcept {
    EngineMeters& m = *mix.meters;
    tryLockGuard lock(published.meterMutex);
    if (!lock) {
        m.publishMisses.add(1);
        return;
    }
    PublishedMeters& p = published.meters;
    for (uint32_t c = 0; c < kChannels; ++c) {
        const MeterReading post = readMeterWindow(mix.mixSide.strips[c].postFaderMeter);
        const MeterReading pre = readMeterWindow(mix.mixSide.strips[c].preFaderMeter);
        // Published peaks only rise here: with -6 dB stored, a new -20 dB leaves -6 dB. A short
        // peak therefore outlasts later publications, while the RMS value is simply replaced by
        // the newest.
        p.inputPeakDb[c] = std::max(p.inputPeakDb[c], post.peakDb);
        p.inputRmsDb[c] = post.rmsDb;
        p.inputPrePeakDb[c] = std::max(p.inputPrePeakDb[c], pre.peakDb);
        p.inputPreRmsDb[c] = pre.rmsDb;
    }
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const MeterReading level = readMeterWindow(mix.outputStage[o].meter);
        p.outputPeakDb[o] = std::max(p.outputPeakDb[o], level.peakDb);
        p.outputRmsDb[o] = level.rmsDb;
        const LimiterReading limiter = readLimiterStats(m.limiter[o]);
        p.limiterGrDb[o] = std::max(p.limiterGrDb[o], limiter.gainReductionDb);
        p.limiterDutyPct[o] = limiter.dutyPct;
    }
}

namespace {
// True when at least one voice channel is routed to this bus: voice mask 2 and routed mask 6 share
// bit 1. Outputs below kFirstBusOutput give false, which keeps them out of the balance measure.
bool busHasVoiceRoute(const MixRecords& records, uint32_t output) noexcept {
    if (output < kFirstBusOutput || output >= kOutputs) return false;
    return (records.settings.voiceChannelMask.load(std::memory_order_relaxed) &
            routedChannelMask(records.mix, output)) != 0;
}
}  // namespace

// Settling lags by one pass: the call completes the frames noted by the previous call, then notes
// its own. With 480 pending and a pass of 256, it settles 480 and leaves 256 pending.
void settlePassMeters(MixThreadState& mix, uint32_t passFrames) noexcept {
    settleOutputMeasures(mix, mix.mixClock.pendingMeterFrames);
    mix.mixClock.pendingMeterFrames = int32_t(passFrames);
}

void settleChannelMeters(MixThreadState& mix, uint32_t passFrames) noexcept {
    for (uint32_t c = 0; c < kChannels; ++c) {
        if (!mix.channelInputs[c].stream) continue;
        settleMeterWindow(mix.mixSide.strips[c].preFaderMeter, passFrames);
        settleMeterWindow(mix.mixSide.strips[c].postFaderMeter, passFrames);
    }
}

// Covers routes that are switched off too, so their loudness falls with time instead of freezing
// at the last value.
void settleRouteMeters(MixThreadState& mix, uint32_t passFrames) noexcept {
    for (RouteLoudness& route : mix.meters->route) settleRouteLoudness(route, passFrames);
}

// Runs after the sends of this output, because for a bus with a voice route it reads the sums that
// measureRouteSend built. Setting the two flags keeps settleOutputMeasures from adding silence on
// top of this audio. A bus without a voice route gets paired silence, so its balance history still
// moves on.
void measureOutputBlock(const MixRecords& records, uint32_t output, const float* stereo, uint32_t frames,
                        const OutputStageStats& stats) noexcept {
    if (output >= kOutputs || frames == 0) return;
    EngineMeters& m = *records.mix.meters;
    feedLimiterStats(m.limiter[output], stats.passLimited, frames * 2, stats.passDeepestGain);
    m.limiterFed[output] = 1;
    feedOutputLoudness(m.output[output], stereo, frames * 2, 2, 1.0f);
    m.loudnessFed[output] = 1;
    if (output < kFirstBusOutput) return;
    if (busHasVoiceRoute(records, output))
        feedPairedLoudness(m.paired[output], m.voiceMix.data(), m.otherMix.data(), frames * 2, 2);
    else
        feedPairedSilence(m.paired[output], frames);
}

// Must run before the first send of each output. The two mix buffers are shared by all buses, so
// without this clear the sends would add to the sums of the bus measured before.
void beginRouteMeasures(const MixRecords& records, uint32_t output, uint32_t frames) noexcept {
    if (!busHasVoiceRoute(records, output)) return;
    EngineMeters& m = *records.mix.meters;
    const size_t n = std::min<size_t>(size_t(frames) * 2, m.voiceMix.size());
    std::fill_n(m.voiceMix.begin(), n, 0.0f);
    std::fill_n(m.otherMix.begin(), n, 0.0f);
}

// Feeds the balance from mixes the caller already holds, without using the shared voice and other
// buffers.
void measureBusBalance(MixThreadState& mix, uint32_t output, const float* voice, const float* other,
                       uint32_t frames) noexcept {
    if (output < kFirstBusOutput || output >= kOutputs) return;
    feedPairedLoudness(mix.meters->paired[output], voice, other, frames * 2, 2);
}

// Feeds the route's own loudness for every valid output, then adds the block to one of the two
// shared sums if the bus needs a balance.
void measureRouteSend(const MixRecords& records, uint32_t ch, uint32_t output, const float* stereo,
                      uint32_t frames) noexcept {
    if (ch >= kChannels || output >= kOutputs) return;
    EngineMeters& m = *records.mix.meters;
    feedRouteLoudness(m.route.at(ch, output), stereo, frames);
    if (!busHasVoiceRoute(records, output)) return;
    // The channel's bit picks the sum: with mask 4, channel 2 adds to the voice mix and channel 1
    // to the other mix.
    const bool voice = records.settings.voiceChannelMask.load(std::memory_order_relaxed) & (1u << ch);
    float* into = voice ? m.voiceMix.data() : m.otherMix.data();
    const size_t n = std::min<size_t>(size_t(frames) * 2, m.voiceMix.size());
    for (size_t i = 0; i < n; ++i) into[i] += stereo[i];
}
