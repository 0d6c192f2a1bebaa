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
    return !owner.link.secondary && owner.link.followerCount < StreamLink::kMaxFollowers &&
           !owner.link.feeds(&follower) && owner.mix.pending.channels() == follower.mix.pending.channels() &&
           owner.device.name == follower.device.name;
}

// Drops the follower at index i of the owner's list, keeping the others in order.
void dropFollowerAt(StreamLink& link, uint32_t i) {
    for (uint32_t j = i + 1; j < link.followerCount; ++j) {
        link.followers[j - 1] = link.followers[j];
        link.followerChannels[j - 1] = link.followerChannels[j];
    }
    --link.followerCount;
    link.followers[link.followerCount] = nullptr;
    link.followerChannels[link.followerCount] = -1;
}

// The owner stream that feeds the channel's stream, when the channel's is a
// secondary its owner still feeds.
const StreamState* feedingOwner(const MixThreadState& mix, const StreamState& s) {
    if (!s.link.secondary || !validChannel(s.link.ownerChannel)) return nullptr;
    const StreamState* owner = mix.channelInputs[uint32_t(s.link.ownerChannel)].stream;
    return owner && owner->link.feeds(&s) ? owner : nullptr;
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
    if (!s || !s->mix.pacing.asio) return true;
    if (!host) return false;
    bindAsioPairStats(in.asioPair, *host, *s);
    return true;
}

// The live route a channel's route to `output` takes its frame from, so that
// the channels on one stream play the same frames: a partner's route to the
// same output, else, on an ASIO pair, whose routes keep no cushion on any
// output, a partner's route to any output. Null when no partner's route plays.
const RouteState* partnerRouteFor(const MixThreadState& mix, uint32_t channel, uint32_t output) noexcept {
    int partners[kChannels];
    const int count = linkedPartners(mix, channel, partners);
    for (int i = 0; i < count; ++i)
        if (const RouteState& r = mix.routeState.at(uint32_t(partners[i]), output); r.live) return &r;
    const StreamState* s = mix.channelInputs[channel].stream;
    if (!s || !s->mix.pacing.asio) return nullptr;
    for (int i = 0; i < count; ++i)
        for (uint32_t o = 0; o < kOutputs; ++o)
            if (const RouteState& r = mix.routeState.at(uint32_t(partners[i]), o); r.live) return &r;
    return nullptr;
}

}  // namespace

int resolveStreamChannel(int channel, const StreamState* stream, int out[kChannels]) noexcept {
    out[0] = channel;
    int count = 1;
    if (!stream) return count;
    for (uint32_t i = 0; i < stream->link.followerCount; ++i)
        if (validChannel(stream->link.followerChannels[i])) out[count++] = stream->link.followerChannels[i];
    return count;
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
    // cushion and answer to the stand trim, so all play on one frame.
    f.pacing = owner.mix.pacing;
    StreamLink& link = owner.link;
    link.followers[link.followerCount] = &follower;
    link.followerChannels[link.followerCount] = int32_t(followerChannel);
    ++link.followerCount;
    for (uint32_t o = 0; o < kOutputs; ++o) {
        RouteState& route = mix.routeState.at(followerChannel, o);
        // A live route reads its partners' frame, so the channels stay aligned;
        // the frames before the link are silence to the follower.
        const RouteState* theirs = route.live ? partnerRouteFor(mix, followerChannel, o) : nullptr;
        route.readPosition = theirs ? theirs->readPosition : frames;
        route.pull = theirs ? theirs->pull : RoutePullState{};
        route.standDwell = theirs ? theirs->standDwell : 0;
        route.historyHold = frames;
    }
    snapInputSide(mix.mixSide.inputSide[followerChannel]);
}

void linkWaitingFollowers(MixThreadState& mix, StreamHandOver& streams) noexcept {
    for (uint32_t c = 0; c < kChannels; ++c) {
        StreamState* s = mix.channelInputs[c].stream;
        if (!s || !s->link.secondary || !validChannel(s->link.ownerChannel)) continue;
        const uint32_t o = uint32_t(s->link.ownerChannel);
        StreamState* owner = mix.channelInputs[o].stream;
        if (!owner || !canFollow(*owner, *s)) continue;
        linkFollower(mix, o, c);
        streams.inputKind[c].store(streams.inputKind[o].load(std::memory_order_relaxed), std::memory_order_relaxed);
        streams.inputPeriodFrames[c].store(streams.inputPeriodFrames[o].load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
        streams.inputChannels[c].store(streams.inputChannels[o].load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
        streams.inputSwaps.fetch_add(1, std::memory_order_relaxed);
    }
}

void copyToFollowers(MixThreadState& mix, StreamState& owner, uint32_t frames) noexcept {
    const PendingBuffer& from = owner.mix.pending;
    for (uint32_t i = 0; i < owner.link.followerCount; ++i) {
        ChannelInput& in = mix.channelInputs[uint32_t(owner.link.followerChannels[i])];
        in.appendedFrames = 0;
        CaptureMixRecord& f = owner.link.followers[i]->mix;
        // Only while both backlogs are one length does a frame index mean the
        // same instant in both channels.
        if (frames == 0 || f.pending.frames() + frames != from.frames()) continue;
        const float* fresh = from.data() + size_t(from.frames() - frames) * from.channels();
        f.framesAtPassStart = f.pending.frames();
        f.pending.append(fresh, frames);
        if (f.pendingAuxActive && f.pendingAux.frames() + frames == f.pending.frames())
            f.pendingAux.append(fresh, frames);
        in.appendedFrames = frames;
    }
}

void processFollowers(const MixRecords& records, StreamState& owner) noexcept {
    for (uint32_t i = 0; i < owner.link.followerCount; ++i) {
        const uint32_t c = uint32_t(owner.link.followerChannels[i]);
        if (records.mix.channelInputs[c].appendedFrames > 0) processChannel(records, c);
    }
}

int linkedPartners(const MixThreadState& mix, uint32_t channel, int out[kChannels]) noexcept {
    if (channel >= kChannels) return 0;
    const StreamState* s = mix.channelInputs[channel].stream;
    if (!s) return 0;
    // A secondary whose owner no longer feeds it shares nothing.
    const StreamState* owner = s->link.secondary ? feedingOwner(mix, *s) : s;
    if (!owner) return 0;
    int all[kChannels];
    const int count = resolveStreamChannel(owner == s ? int(channel) : s->link.ownerChannel, owner, all);
    int partners = 0;
    for (int i = 0; i < count; ++i)
        if (all[i] != int(channel)) out[partners++] = all[i];
    return partners;
}

void syncLinkedRoute(MixThreadState& mix, uint32_t channel, uint32_t output, bool wasLive) noexcept {
    if (output >= kOutputs) return;
    const RouteState* live = partnerRouteFor(mix, channel, output);
    if (!live) return;
    const RouteState& theirs = *live;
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
    while (s->link.followerCount > 0) dropFollowerAt(s->link, s->link.followerCount - 1);
    if (s->link.secondary && validChannel(s->link.ownerChannel)) {
        StreamState* owner = mix.channelInputs[uint32_t(s->link.ownerChannel)].stream;
        if (!owner) return;
        for (uint32_t i = 0; i < owner->link.followerCount; ++i)
            if (owner->link.followers[i] == s) {
                dropFollowerAt(owner->link, i);
                break;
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
        if (real && secondary && real->link.feeds(secondary) && secondary->link.ownerChannel == from) {
            // Each channel keeps the audio it already processed: the buffers
            // stay with the channels while the records change hands.
            real->mix.pending.swap(secondary->mix.pending);
            real->mix.pendingAux.swap(secondary->mix.pendingAux);
            std::swap(real->mix.pendingAuxActive, secondary->mix.pendingAuxActive);
            std::swap(real->mix.audibleTail, secondary->mix.audibleTail);
            std::swap(real->mix.framesAtPassStart, secondary->mix.framesAtPassStart);
            // The other followers stay on the stream and now hear it through `to`.
            StreamLink& link = real->link;
            for (uint32_t i = 0; i < link.followerCount; ++i)
                if (link.followers[i] == secondary) {
                    dropFollowerAt(link, i);
                    break;
                }
            for (uint32_t i = 0; i < link.followerCount; ++i) link.followers[i]->link.ownerChannel = to;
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
