#include "engine/core/channels/follower_channels.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/core/channels/asio_pair_stats.h"
#include "engine/core/channels/input_side.h"
#include "engine/core/channels/process_channel.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/devices/stream_hand_over.h"
#include "engine/devices/stream_state.h"

namespace {

constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;

bool validChannel(int32_t c) { return c >= 0 && uint32_t(c) < kChannels; }

// The follower's buffers mirror the owner's in length; a follower opened for
// another channel count cannot take the owner's frames.
bool canFollow(const StreamState& owner, const StreamState& follower) {
    return !owner.link.secondary && owner.link.follower == nullptr &&
           owner.mix.pending.channels() == follower.mix.pending.channels() &&
           owner.device.name == follower.device.name;
}

// The capture counters follow the stream that reads the endpoint.
void swapTotals(CaptureCounterTotals& a, CaptureCounterTotals& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t v = a[i].value;
        a[i].set(b[i].value);
        b[i].set(v);
    }
}

template <typename T>
void swapRelaxed(std::atomic<T>& a, std::atomic<T>& b) {
    const T v = a.load(std::memory_order_relaxed);
    a.store(b.load(std::memory_order_relaxed), std::memory_order_relaxed);
    b.store(v, std::memory_order_relaxed);
}

// The lane counters and drift readouts describe the stream, so they follow it.
void swapReadouts(StreamHandOver& s, uint32_t a, uint32_t b) {
    swapRelaxed(s.driftPpm[a], s.driftPpm[b]);
    swapRelaxed(s.driftTarget[a], s.driftTarget[b]);
    swapRelaxed(s.driftCushionError[a], s.driftCushionError[b]);
    BusSourceCounters& x = s.busSources[a];
    BusSourceCounters& y = s.busSources[b];
    x.counts.swapWith(y.counts);
    swapRelaxed(x.driftGapFrames, y.driftGapFrames);
    swapRelaxed(x.driftCushionFrames, y.driftCushionFrames);
}

// What ties a channel's input to per-channel engine state beyond its stream
// pointer. A bus source plans its lane chunk, and with it the channel's pull
// capacity, for the channel it feeds: it plans again on its next read. An
// ASIO input pair's drop and skew counts are the channel's: they start from
// the host's present counts, on a pass that can read the host (false until then).
bool bindInput(MixThreadState& mix, uint32_t channel, const AsioEngine* host) noexcept {
    ChannelInput& in = mix.channelInputs[channel];
    StreamState* s = in.stream;
    if (s && s->device.busSource) s->mix.lane.lanePassFrames = 0;
    if (!s || !s->device.asio) return true;
    if (!host) return false;
    bindAsioPairStats(in.asioPair, *host, *s);
    return true;
}

}  // namespace

int resolveStreamChannel(int channel, const StreamState* stream, int out[2]) noexcept {
    out[0] = channel;
    if (stream && stream->link.follower && validChannel(stream->link.followerChannel)) {
        out[1] = stream->link.followerChannel;
        return 2;
    }
    return 1;
}

void linkFollower(MixThreadState& mix, uint32_t ownerChannel, uint32_t followerChannel) noexcept {
    StreamState& owner = *mix.channelInputs[ownerChannel].stream;
    StreamState& follower = *mix.channelInputs[followerChannel].stream;
    const uint32_t frames = owner.mix.pending.frames();
    CaptureMixRecord& f = follower.mix;
    f.pending.clear();
    f.pending.append(nullptr, frames);
    if (f.pendingAuxActive) {
        f.pendingAux.clear();
        f.pendingAux.append(nullptr, frames);
    }
    f.framesAtPassStart = owner.mix.framesAtPassStart;
    f.audibleTail = false;
    // An ASIO pair's follower is paced like its owner: its routes keep no
    // cushion and answer to the stand trim, so both sides play on one frame.
    follower.device.asio = owner.device.asio;
    follower.device.asioPair = owner.device.asioPair;
    follower.device.driftActive = owner.device.driftActive;
    follower.device.setpointPeriodFrames = owner.device.setpointPeriodFrames;
    follower.device.channels = owner.device.channels;
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const RouteState& ownerRoute = mix.routeState.at(ownerChannel, o);
        RouteState& route = mix.routeState.at(followerChannel, o);
        // Both routes to one output read the same frame, so the two sides stay aligned.
        const bool both = ownerRoute.live && route.live;
        route.readPosition = both ? ownerRoute.readPosition : frames;
        route.pull = both ? ownerRoute.pull : RoutePullState{};
        route.standDwell = both ? ownerRoute.standDwell : 0;
        route.historyHold = frames;
    }
    owner.link.follower = &follower;
    owner.link.followerChannel = int32_t(followerChannel);
    snapInputSide(mix.mixSide.inputSide[followerChannel]);
}

void linkWaitingFollowers(MixThreadState& mix, StreamHandOver& streams) noexcept {
    for (uint32_t c = 0; c < kChannels; ++c) {
        StreamState* s = mix.channelInputs[c].stream;
        if (!s || !s->link.secondary || !validChannel(s->link.ownerChannel)) continue;
        const uint32_t o = uint32_t(s->link.ownerChannel);
        StreamState* owner = mix.channelInputs[o].stream;
        if (!owner || owner->link.follower == s || !canFollow(*owner, *s)) continue;
        linkFollower(mix, o, c);
        streams.inputKind[c].store(streams.inputKind[o].load(std::memory_order_relaxed), std::memory_order_relaxed);
        streams.inputPeriodFrames[c].store(streams.inputPeriodFrames[o].load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
        streams.inputChannels[c].store(streams.inputChannels[o].load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
        streams.inputSwaps.fetch_add(1, std::memory_order_relaxed);
    }
}

void copyToFollower(MixThreadState& mix, StreamState& owner, uint32_t frames) noexcept {
    StreamState* follower = owner.link.follower;
    ChannelInput& in = mix.channelInputs[uint32_t(owner.link.followerChannel)];
    in.appendedFrames = 0;
    if (!follower || frames == 0) return;
    const PendingBuffer& from = owner.mix.pending;
    CaptureMixRecord& f = follower->mix;
    // Only while both backlogs are one length does a frame index mean the same
    // instant in both channels.
    if (f.pending.frames() + frames != from.frames()) return;
    const float* fresh = from.data() + size_t(from.frames() - frames) * from.channels();
    f.framesAtPassStart = f.pending.frames();
    f.pending.append(fresh, frames);
    if (f.pendingAuxActive && f.pendingAux.frames() + frames == f.pending.frames()) f.pendingAux.append(fresh, frames);
    in.appendedFrames = frames;
}

void processFollower(const MixRecords& records, StreamState& owner) noexcept {
    if (!owner.link.follower) return;
    const uint32_t c = uint32_t(owner.link.followerChannel);
    if (records.mix.channelInputs[c].appendedFrames > 0) processChannel(records, c);
}

int32_t linkedPartner(const MixThreadState& mix, uint32_t channel) noexcept {
    if (channel >= kChannels) return -1;
    const StreamState* s = mix.channelInputs[channel].stream;
    if (!s) return -1;
    if (s->link.follower && validChannel(s->link.followerChannel)) return s->link.followerChannel;
    if (!s->link.secondary || !validChannel(s->link.ownerChannel)) return -1;
    // A secondary whose owner no longer feeds it shares nothing.
    const StreamState* owner = mix.channelInputs[uint32_t(s->link.ownerChannel)].stream;
    return owner && owner->link.follower == s ? s->link.ownerChannel : -1;
}

void syncLinkedRoute(MixThreadState& mix, uint32_t channel, uint32_t output, bool wasLive) noexcept {
    if (output >= kOutputs) return;
    const int32_t partner = linkedPartner(mix, channel);
    if (partner < 0) return;
    const RouteState& theirs = mix.routeState.at(uint32_t(partner), output);
    if (!theirs.live) return;
    RouteState& route = mix.routeState.at(channel, output);
    const uint32_t before = route.readPosition;
    route.readPosition = theirs.readPosition;
    route.pull = theirs.pull;
    route.standDwell = theirs.standDwell;
    route.historyHold = theirs.historyHold;
    if (wasLive && route.readPosition != before) armSwitchAfterJump(mix, output, channel, route.readPosition);
}

void unlinkChannel(MixThreadState& mix, uint32_t channel) noexcept {
    StreamState* s = mix.channelInputs[channel].stream;
    if (!s) return;
    if (s->link.follower) {
        s->link.follower = nullptr;
        s->link.followerChannel = -1;
    }
    if (s->link.secondary && validChannel(s->link.ownerChannel)) {
        StreamState* owner = mix.channelInputs[uint32_t(s->link.ownerChannel)].stream;
        if (owner && owner->link.follower == s) {
            owner->link.follower = nullptr;
            owner->link.followerChannel = -1;
        }
    }
}

void bindInputNowOrLater(MixThreadState& mix, uint32_t channel, bool clockHeld, const AsioEngine* host) noexcept {
    if (!clockHeld || !bindInput(mix, channel, host)) mix.deferredInputBinds |= 1u << channel;
}

void bindDeferredInputs(MixThreadState& mix, const AsioEngine* host) noexcept {
    uint32_t waiting = 0;
    for (uint32_t c = 0; c < kChannels; ++c)
        if ((mix.deferredInputBinds & (1u << c)) && !bindInput(mix, c, host)) waiting |= 1u << c;
    mix.deferredInputBinds = waiting;
}

void promoteFollower(MixThreadState& mix, StreamHandOver& streams, bool clockHeld, const AsioEngine* host) noexcept {
    const int32_t from = streams.handoverFrom.load(std::memory_order_acquire);
    if (from < 0) return;
    const int32_t to = streams.handoverTo.load(std::memory_order_relaxed);
    bool done = false;
    if (validChannel(from) && validChannel(to) && from != to) {
        ChannelInput& owner = mix.channelInputs[uint32_t(from)];
        ChannelInput& borrower = mix.channelInputs[uint32_t(to)];
        StreamState* real = owner.stream;
        StreamState* secondary = borrower.stream;
        if (real && secondary && real->link.follower == secondary && real->link.followerChannel == to) {
            // Each channel keeps the audio it already processed: the buffers
            // stay with the channels while the records change hands.
            real->mix.pending.swap(secondary->mix.pending);
            real->mix.pendingAux.swap(secondary->mix.pendingAux);
            std::swap(real->mix.pendingAuxActive, secondary->mix.pendingAuxActive);
            std::swap(real->mix.audibleTail, secondary->mix.audibleTail);
            std::swap(real->mix.framesAtPassStart, secondary->mix.framesAtPassStart);
            real->link = StreamLink{};
            secondary->link = StreamLink{};
            secondary->link.secondary = true;
            std::swap(owner.stream, borrower.stream);
            std::swap(owner.pullCapacity, borrower.pullCapacity);
            swapTotals(streams.inputTotals[uint32_t(from)], streams.inputTotals[uint32_t(to)]);
            swapReadouts(streams, uint32_t(from), uint32_t(to));
            streams.inputKind[uint32_t(to)].store(real->device.inputKind, std::memory_order_relaxed);
            bindInputNowOrLater(mix, uint32_t(to), clockHeld, host);
            done = true;
        }
    }
    streams.handoverDone.store(done, std::memory_order_relaxed);
    streams.handoverFrom.store(-1, std::memory_order_relaxed);
    streams.handoverGeneration.fetch_add(1, std::memory_order_acq_rel);
}
