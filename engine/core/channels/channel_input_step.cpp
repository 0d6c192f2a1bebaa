#include "engine/core/channels/channel_input_step.h"

#include <algorithm>

#include "engine/core/asio/asio_master_state.h"
#include "engine/core/channels/asio_pair_pull.h"
#include "engine/core/channels/asio_pair_stats.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/channels/bus_source_pull.h"
#include "engine/core/channels/capture_counter_publication.h"
#include "engine/core/channels/follower_channels.h"
#include "engine/core/channels/input_resync.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/devices/device_hand_over.h"
#include "engine/core/channels/process_channel.h"
#include "engine/core/control/plugin_runs.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/core/routes/route_send.h"
#include "engine/devices/stream_state.h"
#include "platform/win/clock.h"

namespace {

constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;

RouteState& route(MixThreadState& mix, uint32_t channel, uint32_t output) {
    return mix.routeState.at(channel, output);
}
RouteSwitchState& routeSwitch(MixThreadState& mix, uint32_t channel, uint32_t output) {
    return mix.routeSwitch.at(channel, output);
}

// Outputs 0..5 are present with a bound record, the buses with the driver's control device.
bool outputPresent(const MixThreadState& mix, uint32_t output) {
    return output < MixThreadState::kFirstBusOutput ? mix.outputStreams[output] != nullptr
                                                 : mix.controlHandle != nullptr;
}

// A route that reads the channel into something that plays.
bool routeReads(MixThreadState& mix, uint32_t channel, uint32_t output) {
    return route(mix, channel, output).live && outputPresent(mix, output);
}

uint32_t framesBeyond(uint32_t frames, uint32_t keep) { return frames > keep ? frames - keep : 0; }

// What a channel no route reads keeps at the end of a pass: a resampled
// capture its cushion; any other input two blocks of a running ASIO master
// (also while the timer paces), so a route switched on starts from fresh
// audio; else 1024 frames.
uint32_t idleKeepFrames(const InputPacing& pacing, uint32_t deviceBlock, uint32_t masterBlock) {
    if (pacing.driftActive) return pacing.cushionFrames(deviceBlock, deviceBlock);
    return masterBlock > 0 ? 2 * masterBlock : kIdleKeepFrames;
}

struct RouteReadSpan {
    bool any = false;
    bool filling = false;  // a route waits for the backlog to reach its target
    uint32_t slowest = UINT32_MAX;  // the earliest frame a route still reads, its delay included
    uint32_t furthest = 0;
};

// The read positions of the routes that read the channel or its followers,
// which read the same backlog frame for frame.
RouteReadSpan routeReadSpan(MixThreadState& mix, uint32_t channel) {
    RouteReadSpan span;
    int readers[kChannels];
    const int count = resolveStreamChannel(int(channel), mix.channelInputs[channel].stream, readers);
    for (int i = 0; i < count; ++i) {
        const uint32_t c = uint32_t(readers[i]);
        for (uint32_t output = 0; output < kOutputs; ++output) {
            if (!routeReads(mix, c, output)) continue;
            const RouteState& reader = route(mix, c, output);
            const uint32_t position = reader.readPosition;
            // A delayed route reads behind its position, and one about to
            // change its delay needs that history as well.
            const uint32_t back = uint32_t(std::max({reader.delay, reader.desiredDelay, 0}));
            span.any = true;
            span.filling = span.filling || reader.pull.mode != 0;
            span.slowest = std::min(span.slowest, framesBeyond(position, back));
            span.furthest = std::max(span.furthest, position);
        }
    }
    return span;
}

bool isSecondary(const StreamState* stream) { return stream && stream->link.secondary; }

// Once the drain has timed a tenth of a second of packets, the device's rate
// against the mix clock is known well enough to start the servo there.
constexpr uint64_t kRateSeedQpcSpan = 1000000;

void seedFromMeasuredRate(CaptureDriftServo& servo, const PublishedClockStats& clock) {
    // The drain publishes the two advances one after the other: a pair read
    // across a packet would be off by that packet, so it is read twice and
    // taken only when both readings agree.
    const uint64_t frames = clock.positionAdvance.load(std::memory_order_acquire);
    const uint64_t qpc = clock.qpcAdvance.load(std::memory_order_acquire);
    if (clock.positionAdvance.load(std::memory_order_acquire) != frames ||
        clock.qpcAdvance.load(std::memory_order_acquire) != qpc)
        return;
    if (qpc < kRateSeedQpcSpan || frames == 0) return;
    const double ratio = double(frames) * 1e7 / double(qpc) / 48000.0;
    // A position counted in another unit than mix frames says nothing about drift.
    if (ratio > 0.99 && ratio < 1.01) servo.seedRate(ratio);
}

// Source: the drain thread's ring, or the capture client of a polled loopback.
template <typename Source>
void pullResampledCapture(const MixRecords& records, uint32_t channel, Source& source, CaptureMixRecord& input,
                          uint32_t passFrames, uint32_t deviceBlock) {
    MixThreadState& mix = records.mix;
    const RouteReadSpan reads = routeReadSpan(mix, channel);
    input.drift.catchingUp = input.catchUp.active || reads.filling;
    const StreamState* stream = mix.channelInputs[channel].stream;
    if (stream && stream->device.drain && !input.drift.servo.rateSeeded)
        seedFromMeasuredRate(input.drift.servo, stream->device.drain->clock.published);
    input.drift.sincePacketFrames = -1.0;
    if (stream && stream->device.drain) {
        // A stamp the drain is rewriting is skipped: the last one read still
        // pairs a capture time with its place in the ring.
        if (readCaptureStamp(stream->device.drain->clock.published, input.drift.stamp)) input.drift.stampKnown = true;
        input.drift.stampNowQpc = qpcNow();
    }
    const uint64_t restartsBefore = input.drift.starveResets;
    input.drift.pull(source, passFrames, deviceBlock, reads.any ? int64_t(reads.furthest) : -1);
    // A source that stayed empty long enough made the drift lock start over.
    if (const uint64_t restarts = input.drift.starveResets - restartsBefore; restarts != 0)
        records.published.health.captureIntake[channel].add(kCaptureReprimes, restarts);
    mix.channelInputs[channel].capturedAgoFrames = std::max(input.drift.newestAppendedAgeFrames(), 0.0);
    records.handOver.streams.driftPpm[channel].store(input.drift.servo.ppm, std::memory_order_relaxed);
    records.handOver.streams.driftTarget[channel].store(input.drift.servo.target, std::memory_order_relaxed);
    records.handOver.streams.driftCushionError[channel].store(input.drift.servo.backlogError, std::memory_order_relaxed);
}

// The copy the hardware outputs hear grows with the backlog; the post-voice
// node overwrites its share once it has run.
void extendPendingAux(CaptureMixRecord& input, uint32_t framesBefore) {
    if (!input.pendingAuxActive || input.pendingAux.frames() != framesBefore) return;
    const PendingBuffer& pending = input.pending;
    input.pendingAux.append(pending.data() + size_t(framesBefore) * pending.channels(),
                                 pending.frames() - framesBefore);
}

void noteAppendedFrames(const MixRecords& records, uint32_t channel, uint32_t frames) noexcept {
    if (channel >= kChannels) return;
    CaptureCounterBlock& intake = records.published.health.captureIntake[channel];
    intake.sample(kCaptureAppendedMin, frames);
    intake.sample(kCaptureAppendedMax, frames);
}

// A mono mic on the first input of a stereo pair leaves the right ring
// silent: the side selection then plays the left on both sides, for the
// channel and for its followers.
constexpr float kSilentRightPeak = 1e-6f;

void noteSilentRight(MixThreadState& mix, uint32_t channel, const StreamState& stream, const AsioPairRead& read) {
    if (stream.mix.pending.channels() < 2 || read.framesRight == 0 || read.rightPeak >= kSilentRightPeak) return;
    mix.mixSide.inputSide[channel].rightSilent = 1;
    for (uint32_t i = 0; i < stream.link.followerCount; ++i)
        mix.mixSide.inputSide[uint32_t(stream.link.followerChannels[i])].rightSilent = 1;
}

// The pair's frames, then what the pull tells of the pair.
void pullAsioChannel(const MixRecords& records, uint32_t channel, StreamState& stream) {
    MixThreadState& mix = records.mix;
    AsioEngine* host = records.asio ? &records.asio->host : nullptr;
    const bool readable = mix.mixClock.asio.hostReadable;
    AsioPairRead read;
    pullAsioPair(host, readable, stream, read);
    if (!host || !readable) return;
    noteSilentRight(mix, channel, stream, read);
    noteAsioPairPull(records.published.health.capture[channel], mix.channelInputs[channel].asioPair, *host, stream,
                     read);
}

}  // namespace

void noteStalledAsioInputs(const MixRecords& records) noexcept {
    MixThreadState& mix = records.mix;
    const AsioEngine* host = records.asio && mix.mixClock.asio.hostReadable ? &records.asio->host : nullptr;
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        const StreamState* stream = mix.channelInputs[channel].stream;
        if (!stream || stream->device.inputKind != kInputAsio) continue;
        // A secondary side appended nothing either: its owner had nothing to give it.
        noteAppendedFrames(records, channel, 0);
        if (!host || isSecondary(stream) || !readsBothSides(*host, *stream)) continue;
        recordAsioPairRead(records.published.health.capture[channel], mix.channelInputs[channel].asioPair,
                           host->ringGeneration, 0, 0);
    }
}

bool furthestRouteRead(MixThreadState& mix, uint32_t channel, uint32_t& maxRead) noexcept {
    const RouteReadSpan reads = routeReadSpan(mix, channel);
    maxRead = reads.furthest;
    return reads.any;
}

void processChannelInput(const MixRecords& records, uint32_t channel, float*, uint32_t) noexcept {
    processChannel(records, channel);
}

uint32_t pullChannelInput(const MixRecords& records, uint32_t channel, uint32_t passFrames, uint32_t deviceBlock,
                          uint32_t passBlock) noexcept {
    MixThreadState& mix = records.mix;
    ChannelInput& slot = mix.channelInputs[channel];
    StreamState* stream = slot.stream;
    // A stream of no capture kind is fed from outside the pass (benchmarks,
    // tests): its feeder appended to the backlog and said how much.
    if (stream && slot.active && stream->device.inputKind == kInputNone) return slot.appendedFrames;
    // A secondary is given its frames by its owner's pull.
    if (isSecondary(stream)) return 0;
    slot.appendedFrames = 0;
    slot.capturedAgoFrames = 0.0;
    if (!stream || !slot.active) return 0;
    const CaptureDeviceRecord& device = stream->device;
    CaptureMixRecord& input = stream->mix;
    const uint32_t before = input.pending.frames();
    input.framesAtPassStart = before;
    // A lost client is left alone until the device thread reopens it.
    const bool readInline = (device.inputKind == kInputInlineCapture || device.inputKind == kInputLoopback) &&
                            !stream->lost.load(std::memory_order_relaxed);
    if (device.inputKind == kInputDrainedCapture && device.drain)
        pullResampledCapture(records, channel, device.drain->ring, input, passFrames, deviceBlock);
    else if (readInline && input.pacing.driftActive)
        pullResampledCapture(records, channel, input.inlinePull, input, passFrames, deviceBlock);
    else if (readInline)
        input.inlinePull.pull(input.pending);
    else if (device.inputKind == kInputBusSource)
        pullBusSource(records, channel, *stream, passFrames, passBlock, deviceBlock);
    else if (device.inputKind == kInputAsio)
        pullAsioChannel(records, channel, *stream);
    extendPendingAux(input, before);
    slot.appendedFrames = input.pending.frames() - before;
    noteAppendedFrames(records, channel, slot.appendedFrames);
    return slot.appendedFrames;
}

namespace {

void dropFrontFrames(MixThreadState& mix, uint32_t channel, CaptureMixRecord& input, uint32_t frames,
                     bool rearm) noexcept {
    const uint32_t dropped = std::min(frames, input.pending.frames());
    if (dropped == 0) return;
    input.audibleTail = heardBefore(input.pending, dropped);
    input.pending.consume(dropped);
    if (input.pendingAuxActive) input.pendingAux.consume(dropped);
    for (uint32_t output = 0; output < kOutputs; ++output) {
        RouteState& reader = route(mix, channel, output);
        reader.historyHold = framesBeyond(reader.historyHold, dropped);
        if (reader.readPosition >= dropped) {
            reader.readPosition -= dropped;
            continue;
        }
        reader.readPosition = 0;
        if (rearm && reader.live) requestSwitchJump(routeSwitch(mix, channel, output), input.audibleTail);
    }
    input.framesAtPassStart = framesBeyond(input.framesAtPassStart, dropped);
    if (input.catchUp.active) input.catchUp.framesAtResync = framesBeyond(input.catchUp.framesAtResync, dropped);
}

}  // namespace

void consumeCaptureFrames(MixThreadState& mix, uint32_t channel, CaptureMixRecord& input, uint32_t frames,
                          bool rearm) noexcept {
    StreamState* owner = mix.channelInputs[channel].stream;
    // The followers drop the same frames so every backlog keeps one length.
    if (owner && &owner->mix == &input)
        for (uint32_t i = 0; i < owner->link.followerCount; ++i)
            dropFrontFrames(mix, uint32_t(owner->link.followerChannels[i]), owner->link.followers[i]->mix, frames,
                            rearm);
    dropFrontFrames(mix, channel, input, frames, rearm);
}

uint32_t trimCaptureBacklog(const MixRecords& records, uint32_t channel) noexcept {
    MixThreadState& mix = records.mix;
    if (channel >= kChannels) return 0;
    StreamState* stream = mix.channelInputs[channel].stream;
    if (!stream || isSecondary(stream)) return 0;
    const uint32_t dropped = framesBeyond(stream->mix.pending.frames(), kMaxBacklogFrames);
    if (dropped == 0) return 0;
    records.handOver.streams.backlogDroppedFrames.fetch_add(dropped, std::memory_order_relaxed);
    records.handOver.streams.pendingOverflowFrames[channel].fetch_add(dropped, std::memory_order_relaxed);
    consumeCaptureFrames(mix, channel, stream->mix, dropped, true);
    return dropped;
}

void runChannelInputs(const MixRecords& records, MixThreadContext& context, const PassClock& pass) noexcept {
    MixThreadState& mix = records.mix;
    const uint32_t deviceBlock = uint32_t(std::max(context.deviceBlock, 1));
    const uint32_t block = uint32_t(std::max(pass.passBlock, 1));
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        if (const StreamState* capture = mix.channelInputs[channel].stream;
            capture && !isSecondary(capture) && (capture->device.inputKind == kInputDrainedCapture ||
                                                 capture->device.inputKind == kInputInlineCapture ||
                                                 capture->device.inputKind == kInputLoopback))
            publishCaptureCounters(records, channel, *capture);
        const uint32_t appended = pullChannelInput(records, channel, pass.frames, deviceBlock, block);
        StreamState* stream = mix.channelInputs[channel].stream;
        if (!stream || isSecondary(stream)) continue;
        // The followers take the raw frames before this channel's processing changes them.
        copyToFollowers(mix, *stream, appended);
        for (uint32_t i = 0; i < stream->link.followerCount; ++i)
            noteAppendedFrames(records, uint32_t(stream->link.followerChannels[i]), appended);
        if (appended > 0) {
            PendingBuffer& pending = stream->mix.pending;
            publishChannelFormat(records.published, channel, block, pending.channels());
            float* fresh = pending.data() + size_t(pending.frames() - appended) * pending.channels();
            processChannelInput(records, channel, fresh, appended);
        }
        processFollowers(records, *stream);
        trimCaptureBacklog(records, channel);
    }
    catchUpInputs(records, pass.frames);
}

void consumeChannelInputs(MixThreadState& mix, const MixThreadContext& context) noexcept {
    const uint32_t deviceBlock = uint32_t(std::max(context.deviceBlock, 1));
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        StreamState* stream = mix.channelInputs[channel].stream;
        if (!stream || isSecondary(stream) || stream->mix.pending.empty()) continue;
        const RouteReadSpan reads = routeReadSpan(mix, channel);
        const uint32_t drop = reads.any ? reads.slowest
                                        : framesBeyond(stream->mix.pending.frames(),
                                                       idleKeepFrames(stream->mix.pacing, deviceBlock,
                                                                      mix.mixClock.masterBlock));
        if (drop > 0) consumeCaptureFrames(mix, channel, stream->mix, drop, false);
    }
}

