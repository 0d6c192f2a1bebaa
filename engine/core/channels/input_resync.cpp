#include "engine/core/channels/input_resync.h"

#include <algorithm>
#include <cmath>

#include "engine/core/asio/asio_master_state.h"
#include "engine/core/channels/catch_up_counters.h"
#include "engine/core/channels/follower_channels.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/core/routes/route_counters.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/core/routes/route_send.h"
#include "engine/devices/device_hand_over.h"
#include "engine/devices/stream_state.h"

namespace {

// A stall longer than 250 ms is not bridged: the routes start over from fresh
// audio rather than crossfade into it.
constexpr uint64_t kReprimeStallFrames = 12000;
// A drained capture's resampler and servo start over after a shorter stall
// (about 40 ms): its ring was trimmed and its history is stale.
constexpr uint64_t kReprimeDrainedStallFrames = 2048;
// How far a stall may outgrow what a route may hold back and still be bridged.
constexpr uint64_t kBridgeableStallExcessFrames = 8192;

constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;

uint32_t framesBeyond(uint64_t frames, uint64_t keep) {
    return uint32_t(std::min<uint64_t>(frames > keep ? frames - keep : 0, UINT32_MAX));
}

bool outputPresent(const MixThreadState& mix, uint32_t output) {
    return output < MixThreadState::kFirstBusOutput ? mix.outputStreams[output] != nullptr
                                                    : mix.controlHandle != nullptr;
}

bool routeReads(MixThreadState& mix, uint32_t channel, uint32_t output) {
    return mix.routeState.at(channel, output).live && outputPresent(mix, output);
}

bool isFollower(const StreamState* stream) { return stream && stream->link.secondary; }

uint32_t channelsOf(const InputPacing& pacing) { return pacing.channels < 1 ? 1u : uint32_t(pacing.channels); }

// How much each source has delivered and passed over on its own, by kind.
DeliveryMarks deliveryMarks(const MixRecords& records, uint32_t channel, const StreamState& stream) {
    const CaptureDeviceRecord& device = stream.device;
    switch (device.inputKind) {
    case kInputDrainedCapture:
        if (!device.drain) break;
        return {device.drain->clock.published.packets.load(std::memory_order_relaxed),
                device.drain->counters.appendedSamples.load(std::memory_order_relaxed),
                device.drain->counters.droppedFrames.load(std::memory_order_relaxed)};
    case kInputInlineCapture:
    case kInputLoopback:
        return {stream.mix.inlineCounters.discontinuities.load(std::memory_order_relaxed),
                stream.mix.inlineCounters.appendedFrames.load(std::memory_order_relaxed), 0};
    case kInputBusSource: {
        const SourceCounterBlock& lane = records.handOver.streams.busSources[channel].counts;
        return {lane.own(kSourceDataReads), lane.own(kSourceBytes), stream.mix.lane.laneSkipFrames};
    }
    case kInputAsio:
        if (!records.asio) break;
        return {records.asio->host.callbacksDone.load(std::memory_order_acquire), 0,
                records.asio->host.inputOverflowFramesOf(2 * stream.mix.pacing.asioPair)};
    default:
        break;
    }
    return {};
}

struct RingTrim {
    uint32_t frames = 0;
    bool valid = false;    // frames were cut and the fade window before the new start was looked at whole
    bool audible = false;  // and was heard
};

// A drained capture's ring keeps only what its routes hold at steady state.
RingTrim trimDrainedRing(const StreamState& stream, uint32_t keepFrames) {
    const CaptureDeviceRecord& device = stream.device;
    const uint32_t channels = channelsOf(stream.mix.pacing);
    bool audible = false, complete = false;
    RingTrim trim;
    trim.frames = uint32_t(device.drain->ring.trimToFill(uint64_t(keepFrames) * channels,
                                                         uint64_t(kSwitchFadeFrames) * channels, kAudibleLevel,
                                                         &audible, &complete) /
                           channels);
    trim.valid = trim.frames > 0 && complete;
    trim.audible = trim.valid && audible;
    return trim;
}

// The lane starts again near its newest audio, no further back than what
// the routes hold nor than one planned read brings.
void reanchorBusSource(BusSourceLane& lane, uint32_t keepFrames) {
    const uint32_t rate = laneRingRate(lane.ringRate);
    const uint32_t readFrames = uint32_t((uint64_t(lane.laneChunkFrames) * 48000 + rate - 1) / rate);
    lane.laneAnchored = false;
    lane.laneDelayFrames = std::min(keepFrames, readFrames);
    lane.busDrift.seeded = false;
}

// Whether the routes must start over rather than crossfade after a stall.
bool stallNeedsReprime(const InputPacing& pacing, const InputCatchUp& catchUp, bool drained,
                       uint64_t stallFrames, uint32_t block) {
    const uint32_t cushion = pacing.cushionFrames(block, block);
    const uint64_t bridgeable =
        uint64_t(mostFramesHeldBack(block, pacing.setpointPeriodFrames, 0, cushion)) - cushion +
        kBridgeableStallExcessFrames;
    return stallFrames > kReprimeStallFrames || (drained && stallFrames > kReprimeDrainedStallFrames) ||
           stallFrames > bridgeable || (catchUp.reprime && catchUp.active);
}

// Every requested route of the channel starts over from where it reads.
void rearmChannelRoutes(MixThreadState& mix, uint32_t channel, const PendingBuffer& pending) {
    for (uint32_t output = 0; output < kOutputs; ++output) {
        if (!routeReads(mix, channel, output) || !mix.routeEnabled.at(channel, output)) continue;
        RouteState& reader = mix.routeState.at(channel, output);
        reader.retireTimer = 0;
        reader.audibleAtEnd = 0;
        RouteSwitchState& sw = mix.routeSwitch.at(channel, output);
        sw.command = kSwitchReset;
        sw.audible = pending.channels() > 0 ? heardBefore(pending, reader.readPosition)
                                            : sw.quiet < kSwitchFadeFrames;
        if (reader.pull.mode == 0) {
            reader.pull.waitFrames = 0;
            reader.pull.seenAvail = 0;
        }
    }
}

// The frames a bound hardware output carried were mixed before the skip:
// they are dropped, and its resampler starts without their history.
void flushOutputCarries(const MixRecords& records) {
    for (uint32_t output = 0; output < MixThreadState::kFirstBusOutput; ++output) {
        RenderStreamState* bound = records.mix.outputStreams[output];
        if (!bound) continue;
        RenderOutputRecord& record = bound->output;
        if (record.queuedFrames != 0) {
            records.published.health.outputs[output].add(kOutResyncDropFrames, record.queuedFrames);
            record.queuedFrames = 0;
        }
        resetDriftInterpolator(record.interpolator);
    }
}

void resyncInput(const MixRecords& records, uint32_t channel, StreamState& stream, uint32_t passFrames,
                 uint32_t block, uint32_t deviceBlock, uint64_t stallFrames, uint32_t dropped) {
    const CaptureDeviceRecord& device = stream.device;
    CaptureMixRecord& input = stream.mix;
    InputCatchUp& catchUp = input.catchUp;
    const InputPacing& pacing = stream.mix.pacing;
    const uint32_t target = pacing.cushionFrames(deviceBlock > 0 ? deviceBlock : block, block);
    const uint32_t keep = steadyReadLag(passFrames, block, pacing.setpointPeriodFrames, target);
    const DeliveryMarks marks = deliveryMarks(records, channel, stream);
    const bool drained = device.inputKind == kInputDrainedCapture && device.drain;
    RingTrim trim;
    if (drained) {
        trim = trimDrainedRing(stream, keep);
        records.published.health.catchUp[channel].add(kCatchUpTrimFrames, trim.frames);
    }
    catchUp.trimValid = trim.valid;
    catchUp.trimAudible = trim.audible;
    catchUp.resynced = drained && (trim.frames > 0 || marks.packets != catchUp.marks.packets);
    if (device.inputKind == kInputBusSource) reanchorBusSource(input.lane, keep);
    input.drift.unprime();
    catchUp.target = target;
    catchUp.block = block;
    catchUp.framesAtResync = input.pending.frames();
    catchUp.marks = marks;
    catchUp.owedFrames = framesBeyond(dropped, trim.frames);
    catchUp.reprime = stallNeedsReprime(pacing, catchUp, drained, stallFrames, block);
    catchUp.active = true;
    catchUp.waited = false;
    rearmChannelRoutes(records.mix, channel, input.pending);
    // The followers' routes read the same frames and start over with the owner's.
    for (uint32_t i = 0; i < stream.link.followerCount; ++i)
        rearmChannelRoutes(records.mix, uint32_t(stream.link.followerChannels[i]), input.pending);
}

// Where the routes of a catching-up input may move to, and what they are owed.
struct CatchUpJump {
    uint32_t skipTo = 0;
    uint32_t owed = 0;
    bool force = false;    // frames before framesAtResync are stale: never read them
    bool changed = false;  // the source delivered or skipped while the routes waited
};

struct TailLook {
    bool heard = false;
    bool whole = false;  // a full fade window lay between floor and the end
};

// The fade window before endFrame, never reaching before floor.
TailLook lookBefore(const PendingBuffer& pending, uint32_t endFrame, uint32_t floor) {
    const uint32_t end = std::min(endFrame, pending.frames());
    const uint32_t from = std::min(std::max(end > kSwitchFadeFrames ? end - kSwitchFadeFrames : 0u, floor), end);
    TailLook look;
    look.whole = end - from >= kSwitchFadeFrames;
    const float* samples = pending.data();
    for (size_t i = size_t(from) * pending.channels(); i < size_t(end) * pending.channels() && !look.heard; ++i)
        look.heard = std::fabs(samples[i]) > kAudibleLevel;
    return look;
}

// Whether a route that jumps to `position` must crossfade: the audio before
// it was heard, or where too little of it is left to tell, what the trim
// heard (when nothing came in since) or what the route last played.
bool jumpIsAudible(const InputCatchUp& catchUp, const CatchUpJump& jump, const PendingBuffer& pending,
                   uint32_t position, const RouteSwitchState& sw) {
    const TailLook look = lookBefore(pending, position, jump.force ? catchUp.framesAtResync : 0);
    if (look.heard || look.whole) return look.heard;
    if (jump.force && catchUp.trimValid && !jump.changed) return catchUp.trimAudible;
    return sw.quiet < kSwitchFadeFrames;
}

// A route's catch-up skip: frames its read passed over, the part of them
// beyond what the skip owed, and a start over when the skip was too long to bridge.
void countCatchUpSkip(const MixRecords& records, uint32_t channel, uint32_t output, const InputCatchUp& catchUp,
                      const CatchUpJump& jump, uint32_t skip) {
    HealthCounters& health = records.published.health;
    RouteCounterBlock& counters = health.routes.at(channel, output);
    counters.add(kRouteDiscardedFrames, skip);
    if (catchUp.reprime) counters.add(kRouteReprimes, 1);
    CatchUpCounterBlock& channelCounts = health.catchUp[channel];
    channelCounts.add(kCatchUpSkipFrames, skip);
    channelCounts.add(kCatchUpBeyondOwedFrames, framesBeyond(skip, jump.owed));
}

void skipRoutesForward(const MixRecords& records, uint32_t channel, const StreamState& stream,
                       const CatchUpJump& jump) {
    MixThreadState& mix = records.mix;
    const InputCatchUp& catchUp = stream.mix.catchUp;
    for (uint32_t output = 0; output < kOutputs; ++output) {
        if (!routeReads(mix, channel, output)) continue;
        RouteState& reader = mix.routeState.at(channel, output);
        uint32_t position = uint32_t(std::min<uint64_t>(uint64_t(reader.readPosition) + jump.owed, jump.skipTo));
        if (jump.force) position = std::max(position, catchUp.framesAtResync);
        if (position > reader.readPosition) {
            countCatchUpSkip(records, channel, output, catchUp, jump, position - reader.readPosition);
            reader.readPosition = position;
            RouteSwitchState& sw = mix.routeSwitch.at(channel, output);
            const bool audible = jumpIsAudible(catchUp, jump, stream.mix.pending, position, sw);
            if (catchUp.waited) {
                requestSwitchJump(sw, audible);
            } else {
                sw.command = kSwitchReset;
                sw.audible = audible ? 1 : 0;
            }
        }
        // A delayed route would read history from before the skip: it stays
        // closed until the backlog holds its delay of fresh audio again.
        if (jump.force && reader.delay > 0 && reader.readPosition < uint32_t(reader.delay) + catchUp.framesAtResync) {
            reader.historyHold = catchUp.framesAtResync;
            reader.dip = 1.0f;
        }
    }
}

void catchUpInput(const MixRecords& records, uint32_t channel, StreamState& stream, uint32_t passFrames) {
    CaptureMixRecord& input = stream.mix;
    InputCatchUp& catchUp = input.catchUp;
    if (input.pending.channels() < 1) {
        catchUp.active = false;
        return;
    }
    if (input.pending.frames() == catchUp.framesAtResync) {  // nothing arrived yet
        if (!catchUp.waited) records.published.health.catchUp[channel].add(kCatchUpWaits, 1);
        catchUp.waited = true;
        return;
    }
    catchUp.active = false;
    const DeliveryMarks now = deliveryMarks(records, channel, stream);
    CatchUpJump jump;
    jump.changed = !(now == catchUp.marks);
    jump.force = catchUp.resynced || jump.changed;
    const uint32_t lag =
        steadyReadLag(passFrames, catchUp.block, stream.mix.pacing.setpointPeriodFrames, catchUp.target);
    jump.skipTo = framesBeyond(input.pending.frames(), lag);
    if (jump.force) jump.skipTo = std::max(jump.skipTo, catchUp.framesAtResync);
    // What the source passed over by itself since the skip is no longer owed.
    const uint64_t skippedSince = now.skipped > catchUp.marks.skipped ? now.skipped - catchUp.marks.skipped : 0;
    jump.owed = framesBeyond(catchUp.owedFrames, skippedSince);
    skipRoutesForward(records, channel, stream, jump);
    for (uint32_t i = 0; i < stream.link.followerCount; ++i)
        skipRoutesForward(records, uint32_t(stream.link.followerChannels[i]), stream, jump);
}

}  // namespace

void resyncInputsAfterSkip(const MixRecords& records, uint32_t passFrames, uint32_t block, uint32_t deviceBlock,
                           uint32_t headroom, uint32_t dropped) noexcept {
    records.handOver.streams.resyncs.fetch_add(1, std::memory_order_relaxed);
    block = std::max(block, 1u);
    const uint64_t stallFrames = uint64_t(std::max(headroom, 1u)) + dropped;
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        StreamState* stream = records.mix.channelInputs[channel].stream;
        if (!stream || isFollower(stream) || stream->mix.pending.channels() < 1) continue;
        resyncInput(records, channel, *stream, passFrames, block, deviceBlock, stallFrames, dropped);
    }
    flushOutputCarries(records);
}

void catchUpInputs(const MixRecords& records, uint32_t passFrames) noexcept {
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        StreamState* stream = records.mix.channelInputs[channel].stream;
        if (!stream || isFollower(stream) || !stream->mix.catchUp.active) continue;
        catchUpInput(records, channel, *stream, passFrames);
    }
}
