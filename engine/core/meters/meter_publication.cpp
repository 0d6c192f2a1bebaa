// The mix thread's side of the meters: silence fills, loudness resets and the
// publication under the meter mutex.
#include <algorithm>

#include "engine/core/audio_engine.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/base/try_lock_guard.h"

uint32_t AudioEngine::routedChannelMask(uint32_t output) const noexcept {
    uint32_t mask = 0;
    if (output >= kOutputs) return 0;
    for (uint32_t c = 0; c < kChannels; ++c)
        if (routeEnabled[c * kOutputs + output]) mask |= 1u << c;
    return mask;
}

void AudioEngine::settleOutputMeasures(int32_t frames) noexcept {
    if (frames <= 0) return;
    EngineMeters& m = *meters;
    const uint32_t n = uint32_t(frames);
    for (uint32_t o = 0; o < kOutputs; ++o) {
        settleMeterWindow(outputStage[o].meter, n);
        if (!m.limiterFed[o]) feedLimiterStats(m.limiter[o], 0, 2 * n, 1.0f);
        m.limiterFed[o] = 0;
        if (!m.loudnessFed[o]) {
            feedOutputSilence(m.output[o], n);
            if (o >= kFirstBusOutput) feedPairedSilence(m.paired[o], n);
        }
        m.loudnessFed[o] = 0;
    }
}

void AudioEngine::advanceWithheldFrames(int32_t frames) noexcept {
    if (frames <= 0) return;
    settleOutputMeasures(frames);
    settleChannelMeters(*this, uint32_t(frames));
    settleRouteMeters(*this, uint32_t(frames));
}

void AudioEngine::applyLoudnessResets() noexcept {
    EngineMeters& m = *meters;
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const uint32_t requested = loudnessResets[o].load(std::memory_order_acquire);
        if (requested == m.resetApplied[o].load(std::memory_order_relaxed)) continue;
        m.resetVersion[o].fetch_add(1, std::memory_order_acq_rel);
        OutputLoudness& out = m.output[o];
        for (auto& bin : out.histogram) bin = 0;
        out.histogramTotal = 0;
        out.rollingCount = 0;
        out.rawCount = 0;
        m.paired[o].count = 0;
        m.resetVersion[o].fetch_add(1, std::memory_order_acq_rel);
        m.resetApplied[o].exchange(requested, std::memory_order_acq_rel);
    }
}

void AudioEngine::publishMeters() noexcept {
    EngineMeters& m = *meters;
    tryLockGuard lock(meterMutex);
    if (!lock) {
        m.publishMisses.add(1);
        return;
    }
    PublishedMeters& p = m.published;
    for (uint32_t c = 0; c < kChannels; ++c) {
        const MeterReading post = readMeterWindow(mixSide.strips[c].postFaderMeter);
        const MeterReading pre = readMeterWindow(mixSide.strips[c].preFaderMeter);
        p.inputPeakDb[c] = std::max(p.inputPeakDb[c], post.peakDb);
        p.inputRmsDb[c] = post.rmsDb;
        p.inputPrePeakDb[c] = std::max(p.inputPrePeakDb[c], pre.peakDb);
        p.inputPreRmsDb[c] = pre.rmsDb;
    }
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const MeterReading level = readMeterWindow(outputStage[o].meter);
        p.outputPeakDb[o] = std::max(p.outputPeakDb[o], level.peakDb);
        p.outputRmsDb[o] = level.rmsDb;
        const LimiterReading limiter = readLimiterStats(m.limiter[o]);
        p.limiterGrDb[o] = std::max(p.limiterGrDb[o], limiter.gainReductionDb);
        p.limiterDutyPct[o] = limiter.dutyPct;
    }
}

namespace {
bool busHasVoiceRoute(const AudioEngine& engine, uint32_t output) noexcept {
    if (output < AudioEngine::kFirstBusOutput || output >= AudioEngine::kOutputs) return false;
    return (engine.voiceChannelMask.load(std::memory_order_relaxed) & engine.routedChannelMask(output)) != 0;
}
}  // namespace

void settlePassMeters(AudioEngine& engine, uint32_t passFrames) noexcept {
    engine.settleOutputMeasures(engine.mixClock.pendingMeterFrames);
    engine.mixClock.pendingMeterFrames = int32_t(passFrames);
}

void settleChannelMeters(AudioEngine& engine, uint32_t passFrames) noexcept {
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        if (!engine.channelInputs[c].stream) continue;
        settleMeterWindow(engine.mixSide.strips[c].preFaderMeter, passFrames);
        settleMeterWindow(engine.mixSide.strips[c].postFaderMeter, passFrames);
    }
}

void settleRouteMeters(AudioEngine& engine, uint32_t passFrames) noexcept {
    for (RouteLoudness& route : engine.meters->route) settleRouteLoudness(route, passFrames);
}

void measureOutputBlock(AudioEngine& engine, uint32_t output, const float* stereo, uint32_t frames,
                        const OutputStageStats& stats) noexcept {
    if (output >= AudioEngine::kOutputs || frames == 0) return;
    EngineMeters& m = *engine.meters;
    feedLimiterStats(m.limiter[output], stats.passLimited, frames * 2, stats.passDeepestGain);
    m.limiterFed[output] = 1;
    feedOutputLoudness(m.output[output], stereo, frames * 2, 2, 1.0f);
    m.loudnessFed[output] = 1;
    if (output < AudioEngine::kFirstBusOutput) return;
    if (busHasVoiceRoute(engine, output))
        feedPairedLoudness(m.paired[output], m.voiceMix.data(), m.otherMix.data(), frames * 2, 2);
    else
        feedPairedSilence(m.paired[output], frames);
}

void beginRouteMeasures(AudioEngine& engine, uint32_t output, uint32_t frames) noexcept {
    if (!busHasVoiceRoute(engine, output)) return;
    EngineMeters& m = *engine.meters;
    const size_t n = std::min<size_t>(size_t(frames) * 2, m.voiceMix.size());
    std::fill_n(m.voiceMix.begin(), n, 0.0f);
    std::fill_n(m.otherMix.begin(), n, 0.0f);
}

void measureBusBalance(AudioEngine& engine, uint32_t output, const float* voice, const float* other,
                       uint32_t frames) noexcept {
    if (output < AudioEngine::kFirstBusOutput || output >= AudioEngine::kOutputs) return;
    feedPairedLoudness(engine.meters->paired[output], voice, other, frames * 2, 2);
}

void measureRouteSend(AudioEngine& engine, uint32_t ch, uint32_t output, const float* stereo,
                      uint32_t frames) noexcept {
    if (ch >= AudioEngine::kChannels || output >= AudioEngine::kOutputs) return;
    EngineMeters& m = *engine.meters;
    feedRouteLoudness(m.route[ch * AudioEngine::kOutputs + output], stereo, frames);
    if (!busHasVoiceRoute(engine, output)) return;
    const bool voice = engine.voiceChannelMask.load(std::memory_order_relaxed) & (1u << ch);
    float* into = voice ? m.voiceMix.data() : m.otherMix.data();
    const size_t n = std::min<size_t>(size_t(frames) * 2, m.voiceMix.size());
    for (size_t i = 0; i < n; ++i) into[i] += stereo[i];
}
