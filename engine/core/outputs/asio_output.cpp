#include "engine/core/outputs/asio_output.h"

#include <algorithm>
#include <cstring>

#include "engine/core/asio/asio_master_state.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/outputs/asio_output_ring_check.h"
#include "engine/core/outputs/hardware_outputs.h"
#include "engine/core/outputs/output_smoothing.h"
#include "engine/core/routes/output_sends.h"
#include "engine/core/routes/route_pull_step.h"
#include "engine/devices/stream_state.h"

namespace {

constexpr uint32_t kHardwareOutputs = 6;

// Splits the interleaved block into the pair's two rings; what does not fit is dropped.
uint32_t writePair(AsioEngine& host, int32_t pair, const float* stereo, uint32_t frames, float* side) noexcept {
    uint64_t written = UINT64_MAX;
    for (int k = 0; k < 2; ++k) {
        for (uint32_t i = 0; i < frames; ++i) side[i] = stereo[2 * size_t(i) + size_t(k)];
        written = std::min(written, host.writeOutputRing(2 * pair + k, side, frames));
    }
    return uint32_t(written);
}

// The ring check counted its own refusals; a write it let through can still
// find less room than the pass when no check ran.
void countAsioWrite(OutputCounterBlock& counters, uint32_t frames, uint32_t written, bool refused) noexcept {
    counters.add(kOutStripWrites, 1);
    counters.add(kOutAsioWrites, 1);
    if (!refused && written < frames) counters.add(kOutAsioNoRoom, 1);
    if (written == 0) counters.add(kOutPaddingFailSkips, 1);
}

// The estimates a client is shown: what stands in the pair's rings plus
// what the output's routes hold back.
void updateAsioLatency(MixThreadState& e, uint32_t o, const AsioEngine& host, int32_t pair) noexcept {
    const uint64_t queued = std::max(host.outputRingFill(2 * pair), host.outputRingFill(2 * pair + 1));
    OutputLatency& latency = e.mixSide.latency[o];
    latency.outputPathLatencyMs =
        smoothedLatencyMs(latency.outputPathLatencyMs, double(queued) + largestInputPathFrames(e, o));
    latency.routeBacklogMs = smoothedLatencyMs(latency.routeBacklogMs, largestRouteBacklog(e, o));
}

// The pair takes nothing this pass: nothing is mixed, so neither the routes'
// switches and gains nor the output's mute ramp move; the routes' reads only
// follow their pull plans, so they stay as far behind the newest audio as before.
void holdRefusedOutput(const MixRecords& records, uint32_t o, const SendPass& sends, float muteStart) noexcept {
    records.mix.outputAudibleGain[o] = muteStart;
    const uint32_t block = sends.asioBlock > 0 ? sends.asioBlock : 480u;
    advanceRoutePlans(records, o, sends.frames, PullPacing{block, block});
}

}  // namespace

void writeAsioOutput(const MixRecords& records, uint32_t o, RenderStreamState& record, const SendPass& sends,
                     float muteStart, float muteEnd) noexcept {
    MixThreadState& e = records.mix;
    MixSideState& side = e.mixSide;
    OutputCounterBlock& counters = records.published.health.outputs[o];
    const AsioClockState& clock = e.mixClock.asio;
    watchOutputBacklogs(records, o, sends);
    // Without a flowing master nothing would play what the rings hold.
    if (!records.asio || !clock.hostReadable || clock.withholding) {
        counters.add(kOutAsioDriverDownTicks, 1);
        return;
    }
    AsioEngine& host = records.asio->host;
    const int32_t pair = record.device.asioPair;
    const uint32_t frames = sends.frames;
    const uint32_t hostBlock = uint32_t(std::clamp<int32_t>(host.preferredSize, 1, 8192));
    const bool refused = o < kHardwareOutputs && checkAsioOutputRing(side.asioOut[o], counters, host, pair, frames,
                                                                     hostBlock, clock.foldFrames);
    ++record.output.passes;
    if (refused) {
        countAsioWrite(counters, frames, 0, true);
        holdRefusedOutput(records, o, sends, muteStart);
        if (o < kHardwareOutputs) updateAsioLatency(e, o, host, pair);
        return;
    }
    const uint64_t space = std::min(host.outputRingSpace(2 * pair), host.outputRingSpace(2 * pair + 1));
    OutputStageStats& stage = e.outputStage[o];
    stage.writtenThisPass = 0;
    sendRoutesInto(records, o, sends, side.mix.data(), true);
    float* block = record.output.work.data();
    std::memcpy(block, side.mix.data(), sizeof(float) * 2 * frames);
    gainAndClipOutput(block, frames, e.outputGain[o], muteStart, muteEnd, sends.ramp, stage);
    // The pair's meter and loudness read the block as it is written, cue and all.
    if (o < kHardwareOutputs) mixMuteCue(e.muteCue, o, block, frames, 2, 48000.0, cueLevel(e, o));
    meterOutputBlock(block, frames, stage);
    const uint32_t fit = uint32_t(std::min<uint64_t>(space, frames));
    const uint32_t written = fit ? writePair(host, pair, block, fit, record.output.scratch.data()) : 0;
    countAsioWrite(counters, frames, written, false);
    measureOutputBlock(records, o, block, frames, stage);
    countLimitedSamples(counters, stage, frames);
    if (o < kHardwareOutputs) updateAsioLatency(e, o, host, pair);
}
