/*
 * Runs the output stage of a mix pass. Each output's mute gain moves first; then an ASIO stream
 * goes to its own writer, while a WASAPI stream has its routes mixed, fitted to the device,
 * metered and submitted with the cue on top. bindOutputStream sets the stream pointers this walk
 * reads, and cueLevel reads the mute gain the walk has just stored. They share MixThreadState
 * without a lock, so the order within the mix thread is what keeps them consistent.
 */
#include "engine/core/outputs/hardware_outputs.h"

#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/outputs/asio_output.h"
#include "engine/core/outputs/output_smoothing.h"
#include "engine/core/routes/output_sends.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/devices/stream_state.h"
#include "engine/devices/wasapi_render.h"

namespace {

constexpr uint32_t kHardwareOutputs = 6;

// Runs after a write that delivered frames, so the padding is asked for again rather than reusing
// the value from before the write. If that query fails, the device share counts as 0 and the
// smoothing still takes a step.
void updateLatency(MixThreadState& e, uint32_t o, RenderOutputRecord& record) noexcept {
    const uint32_t backlog = largestRouteBacklog(e, o);
    UINT32 padding = 0;
    const double device =
        SUCCEEDED(record.client->GetCurrentPadding(&padding)) ? double(padding) + record.queuedFrames : 0.0;
    OutputLatency& latency = e.mixSide.latency[o];
    latency.outputPathLatencyMs = smoothedLatencyMs(latency.outputPathLatencyMs, device + largestInputPathFrames(e, o));
    latency.routeBacklogMs = smoothedLatencyMs(latency.routeBacklogMs, backlog);
}

}  // namespace

// Multiplies the gains along the channel's path, so a disabled route silences the cue. For
// example, route gain 0.5, volume 0.8, output gain 1 and a half-finished mute ramp of 0.5 give
// 0.2.
float cueLevel(const MixThreadState& e, uint32_t o) noexcept {
    const MuteCueState& cue = e.muteCue;
    if (cue.mode == kCueNone || cue.channel < 0 || cue.channel >= int32_t(MixThreadState::kChannels) ||
        o >= kHardwareOutputs)
        return 0.0f;
    const uint32_t c = uint32_t(cue.channel);
    const float routeGain = e.routeEnabled.at(c, o) ? e.routeGain.at(c, o) : 0.0f;
    return routeGain * e.channels[c].volume * e.outputGain[o] * e.outputAudibleGain[o];
}

void bindOutputStream(MixThreadState& e, uint32_t o, RenderStreamState* record) noexcept {
    if (o >= MixThreadState::kOutputs) return;
    MixSideState& side = e.mixSide;
    // Counts an unbind as well as a swap, but not a bind into an empty slot.
    if (e.outputStreams[o]) ++side.replacedStreams[o];
    e.outputStreams[o] = record;
    if (!record) return;
    // Routes that have not read yet start from a reset switch: no click.
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) {
        const RouteState& route = e.routeState.at(c, o);
        // A nonzero read position means the route has already been read, so its switch keeps its
        // state and its audio is not restarted midway.
        if (!e.channelInputs[c].stream || !route.live || route.readPosition != 0) continue;
        RouteSwitchState& sw = e.routeSwitch.at(c, o);
        sw.command = 2;
        sw.audible = e.channelInputs[c].stream->mix.audibleTail;
    }
    side.rebound[o] = 1;
    // An unbind has returned above, so the kind and bind count keep describing the last stream
    // bound here.
    if (o < kHardwareOutputs) {
        side.kind[o] = record->device.asio ? 2 : 1;
        ++side.bindCount[o];
        // Relaxed stores suffice for each value alone; a reader may see the new kind with the old
        // count.
        side.kindMirror[o].store(side.kind[o], std::memory_order_relaxed);
        side.bindCountMirror[o].store(side.bindCount[o], std::memory_order_relaxed);
    }
}

void writeHardwareOutputs(const MixRecords& records, const PassClock& pass) noexcept {
    MixThreadState& e = records.mix;
    SendPass sends;
    sends.frames = pass.frames;
    sends.ramp = passRamp(pass.frames);
    sends.headroomFrames = pass.headroomFrames;
    sends.gateFrames = pass.gateFrames;
    sends.asioBlock = pass.asioBlock;
    MixSideState& side = e.mixSide;
    for (uint32_t o = 0; o < MixThreadState::kOutputs; ++o) {
        const float muteStart = e.outputAudibleGain[o];
        float muteEnd = muteStart;
        if (o < kHardwareOutputs) {
            // Steps even with no stream bound, so a stream bound later starts at the gain the mute
            // state has reached by then.
            muteEnd = stepToward(muteStart, e.outputMuted[o] ? 0.0f : 1.0f, sends.ramp);
            e.outputAudibleGain[o] = muteEnd;
        }
        RenderStreamState* stream = e.outputStreams[o];
        if (stream && stream->device.asio) {
            writeAsioOutput(records, o, *stream, sends, muteStart, muteEnd);
            continue;
        }
        if (!stream || !stream->output.client) continue;
        OutputStageStats& stage = e.outputStage[o];
        stage.writtenThisPass = 0;
        RenderOutputRecord& record = stream->output;
        OutputCounterBlock& counters = records.published.health.outputs[o];
        // Routes of an output the device cannot take this pass still keep
        // their backlog short, so the channel's unread input stays bounded.
        watchOutputBacklogs(records, o, sends);
        uint32_t padding = 0;
        if (!queryRenderPadding(record, counters, padding)) continue;
        // The mix buffer is shared by the outputs in turn, so it must be consumed by the fit below
        // before the next output's sends.
        sendRoutesInto(records, o, sends, side.mix.data(), true);
        const uint32_t fitted = fitRenderPass(record, counters, side.mix.data(), pass.frames, padding,
                                              e.outputGain[o], muteStart, muteEnd, sends.ramp, stage);
        // The loudness reads the program alone: the cue goes on top afterwards.
        if (fitted > 0) {
            measureOutputBlock(records, o, record.work.data(), fitted, stage);
            countLimitedSamples(counters, stage, fitted);
        }
        const RenderCue cue{&e.muteCue, o, cueLevel(e, o)};
        // Reached with zero fitted frames too; only the metering is skipped then.
        const uint32_t written = submitRenderPass(record, counters, fitted, padding, cue);
        if (written > 0 && o < kHardwareOutputs) updateLatency(e, o, record);
    }
}
