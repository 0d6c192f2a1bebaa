#include "engine/core/channels/channel_input_step.h"

#include <algorithm>
#include <cmath>

#include "engine/core/channels/process_channel.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/devices/device_hand_over.h"
#include "engine/devices/stream_state.h"

namespace {

constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;
constexpr uint32_t kTailFrames = 240;
constexpr float kAudible = 0.001f;

uint32_t channelsOf(const StreamState& s) { return s.channels < 1 ? 1u : uint32_t(s.channels); }
uint32_t pendingFrames(const StreamState& s) { return uint32_t(s.pending.size() / channelsOf(s)); }


// Outputs 0..5 are present with a bound record, the buses with the driver's control device.
bool outputPresent(const MixThreadState& mix, uint32_t o) {
    return o < MixThreadState::kFirstBusOutput ? mix.outputStreams[o] != nullptr : mix.controlHandle != nullptr;
}

bool audibleBefore(const StreamState& s, uint32_t endFrame) {
    const uint32_t ch = channelsOf(s);
    const uint32_t end = std::min(endFrame, pendingFrames(s));
    const uint32_t from = end > kTailFrames ? end - kTailFrames : 0;
    for (size_t i = size_t(from) * ch; i < size_t(end) * ch; ++i)
        if (std::fabs(s.pending[i]) > kAudible) return true;
    return false;
}

// A switch (1) unless a reset (2) is already waiting.
void armSwitch(RouteSwitchState& sw, bool audible) {
    if (sw.command != 2) sw.command = 1;
    sw.audible = audible;
}

// Frames of pending a drift-resampled capture keeps as its cushion.
uint32_t driftCushion(const StreamState& s, uint32_t deviceBlock) {
    return uint32_t(std::max(2.0 * s.setpointPeriodFrames, 1.5 * double(deviceBlock)));
}

}  // namespace

bool furthestRouteRead(const MixThreadState& mix, uint32_t c, uint32_t& maxRead) noexcept {
    bool any = false;
    maxRead = 0;
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const RouteState& r = mix.routeState.at(c, o);
        if (!r.live || !outputPresent(mix, o)) continue;
        any = true;
        maxRead = std::max(maxRead, r.readPosition);
    }
    return any;
}

void processChannelInput(const MixRecords& records, uint32_t channel, float*, uint32_t) noexcept {
    processChannel(records, channel);
}

uint32_t pullChannelInput(const MixRecords& records, uint32_t c, uint32_t passFrames, uint32_t deviceBlock) noexcept {
    ChannelInput& in = records.mix.channelInputs[c];
    StreamState* s = in.stream;
    // A stream of no capture kind is fed from outside the pass (benchmarks,
    // tests): its feeder appended to pending and said how much.
    if (s && in.active && s->inputKind == kInputNone) return in.appendedFrames;
    in.appendedFrames = 0;
    if (!s || !in.active) return 0;
    const uint32_t ch = channelsOf(*s);
    s->framesAtPassStart = pendingFrames(*s);
    const size_t before = s->pending.size();
    if (s->inputKind == kInputDrainedCapture && s->drain) {
        uint32_t maxRead = 0;
        const bool reader = furthestRouteRead(records.mix, c, maxRead);
        s->drift.catchingUp = s->catchUp;
        s->drift.pull(s->drain->ring, passFrames, deviceBlock, reader ? int64_t(maxRead) : -1);
        records.handOver.streams.driftPpm[c].store(s->drift.servo.ppm, std::memory_order_relaxed);
        records.handOver.streams.driftTarget[c].store(s->drift.servo.target, std::memory_order_relaxed);
    } else if (s->inputKind == kInputInlineCapture && !s->lost.load(std::memory_order_relaxed)) {
        s->inlinePull.pull(s->pending);
    }
    // The copy that the hardware outputs hear grows with pending; the post-voice
    // node overwrites its share once it has run.
    if (s->pendingAuxActive && s->pendingAux.size() == before)
        s->pendingAux.insert(s->pendingAux.end(), s->pending.begin() + long(before), s->pending.end());
    in.appendedFrames = uint32_t((s->pending.size() - before) / ch);
    return in.appendedFrames;
}

void consumeCaptureFrames(MixThreadState& mix, uint32_t c, StreamState& s, uint32_t frames, bool rearm) noexcept {
    const uint32_t ch = channelsOf(s);
    const uint32_t n = std::min(frames, pendingFrames(s));
    if (n == 0) return;
    s.audibleTail = audibleBefore(s, n);
    s.pending.erase(s.pending.begin(), s.pending.begin() + long(size_t(n) * ch));
    if (s.pendingAuxActive) {
        const size_t aux = std::min(s.pendingAux.size(), size_t(n) * ch);
        s.pendingAux.erase(s.pendingAux.begin(), s.pendingAux.begin() + long(aux));
    }
    for (uint32_t o = 0; o < kOutputs; ++o) {
        RouteState& r = mix.routeState.at(c, o);
        if (r.readPosition >= n) {
            r.readPosition -= n;
            continue;
        }
        r.readPosition = 0;
        if (rearm && r.live) armSwitch(mix.routeSwitch.at(c, o), s.audibleTail);
    }
    s.framesAtPassStart = s.framesAtPassStart > n ? s.framesAtPassStart - n : 0;
    if (s.catchUp) s.framesAtResync = s.framesAtResync > n ? s.framesAtResync - n : 0;
}

uint32_t trimCaptureBacklog(const MixRecords& records, uint32_t c) noexcept {
    if (c >= kChannels) return 0;
    StreamState* s = records.mix.channelInputs[c].stream;
    if (!s || pendingFrames(*s) <= kMaxPendingFrames) return 0;
    const uint32_t dropped = pendingFrames(*s) - kMaxPendingFrames;
    records.handOver.streams.backlogDroppedFrames.fetch_add(dropped, std::memory_order_relaxed);
    records.handOver.streams.pendingOverflowFrames[c].fetch_add(dropped, std::memory_order_relaxed);
    consumeCaptureFrames(records.mix, c, *s, dropped, true);
    return dropped;
}

void runChannelInputs(const MixRecords& records, MixThreadContext& context, const PassClock& pass) noexcept {
    const uint32_t deviceBlock = uint32_t(std::max(context.deviceBlock, 1));
    if (pass.droppedFrames > 0 && !pass.asioPaced)
        resyncInputsAfterSkip(records, pass.frames, uint32_t(std::max(pass.passBlock, 1)), deviceBlock,
                              uint32_t(std::max(pass.headroomFrames, 1)), pass.droppedFrames);
    for (uint32_t c = 0; c < kChannels; ++c) {
        const uint32_t appended = pullChannelInput(records, c, pass.frames, deviceBlock);
        StreamState* s = records.mix.channelInputs[c].stream;
        if (!s) continue;
        if (appended > 0) {
            float* fresh = s->pending.data() + (s->pending.size() - size_t(appended) * channelsOf(*s));
            processChannelInput(records, c, fresh, appended);
        }
        trimCaptureBacklog(records, c);
    }
    catchUpInputs(records.mix, pass.frames, uint32_t(std::max(pass.passBlock, 1)));
}

void consumeChannelInputs(MixThreadState& mix, const MixThreadContext& context) noexcept {
    const uint32_t deviceBlock = uint32_t(std::max(context.deviceBlock, 1));
    for (uint32_t c = 0; c < kChannels; ++c) {
        StreamState* s = mix.channelInputs[c].stream;
        if (!s || s->pending.empty()) continue;
        bool any = false;
        uint32_t drop = UINT32_MAX;
        for (uint32_t o = 0; o < kOutputs; ++o) {
            const RouteState& r = mix.routeState.at(c, o);
            if (!r.live || !outputPresent(mix, o)) continue;
            any = true;
            drop = std::min(drop, r.readPosition);
        }
        if (!any) {
            const uint32_t keep = s->driftActive ? driftCushion(*s, deviceBlock) : kIdleKeepFrames;
            const uint32_t frames = pendingFrames(*s);
            drop = frames > keep ? frames - keep : 0;
        }
        if (drop > 0) consumeCaptureFrames(mix, c, *s, drop, false);
    }
}

void resyncInputsAfterSkip(const MixRecords& records, uint32_t passFrames, uint32_t block, uint32_t deviceBlock,
                           uint32_t headroom, uint32_t dropped) noexcept {
    records.handOver.streams.resyncs.fetch_add(1, std::memory_order_relaxed);
    MixThreadState& mix = records.mix;
    const uint32_t B = std::max(block, 1u);
    const uint64_t D = uint64_t(std::max(headroom, 1u)) + dropped;
    for (uint32_t c = 0; c < kChannels; ++c) {
        StreamState* s = mix.channelInputs[c].stream;
        if (!s) continue;
        const uint32_t ch = channelsOf(*s);
        const uint32_t P = s->setpointPeriodFrames;
        const uint32_t T = s->driftActive ? uint32_t(std::max(2.0 * P, 1.5 * double(deviceBlock > 0 ? deviceBlock : B)))
                                          : B;
        const bool drained = s->inputKind == kInputDrainedCapture && s->drain;
        uint64_t trimmed = 0;
        if (drained) {
            const uint64_t keep = uint64_t((P > B ? P - B : 0) / 2 + std::max(passFrames, 1u) + T) * ch;
            trimmed = s->drain->ring.trimToFill(keep, uint64_t(kTailFrames) * ch, kAudible, nullptr) / ch;
            s->drift.unprime();
        }
        s->framesAtResync = pendingFrames(*s);
        s->skipOwed = dropped > trimmed ? uint32_t(dropped - trimmed) : 0;
        const uint32_t T2 = s->driftActive ? uint32_t(std::max(2.0 * P, 1.5 * B)) : B;
        const uint64_t roomy = uint64_t(std::max({4 * B, 1920u, std::max(B, P) + T2})) - T2 + 8192;
        s->reprime = D > 12000 || (drained && D > 2048) || D > roomy || (s->reprime && s->catchUp);
        s->catchUp = true;
        s->catchUpWaited = false;
        for (uint32_t o = 0; o < kOutputs; ++o) {
            RouteState& r = mix.routeState.at(c, o);
            if (!r.live || !mix.routeEnabled.at(c, o) || !outputPresent(mix, o)) continue;
            r.retireTimer = 0;
            r.audibleAtEnd = 0;
            RouteSwitchState& sw = mix.routeSwitch.at(c, o);
            sw.command = 2;
            sw.audible = audibleBefore(*s, r.readPosition);
        }
    }
}

void catchUpInputs(MixThreadState& mix, uint32_t passFrames, uint32_t block) noexcept {
    for (uint32_t c = 0; c < kChannels; ++c) {
        StreamState* s = mix.channelInputs[c].stream;
        if (!s || !s->catchUp) continue;
        const uint32_t frames = pendingFrames(*s);
        if (frames == s->framesAtResync) {  // nothing arrived yet
            s->catchUpWaited = true;
            continue;
        }
        s->catchUp = false;
        const uint32_t P = s->setpointPeriodFrames;
        const uint32_t B = std::max(block, 1u);
        const uint32_t T = s->driftActive ? uint32_t(std::max(2.0 * P, 1.5 * double(B))) : B;
        const uint64_t cushion = uint64_t(std::max(passFrames, 1u)) + (P > B ? P - B : 0) / 2 + T;
        const uint32_t skipTo = frames > cushion ? uint32_t(frames - cushion) : 0;
        for (uint32_t o = 0; o < kOutputs; ++o) {
            RouteState& r = mix.routeState.at(c, o);
            if (!r.live || !outputPresent(mix, o)) continue;
            const uint32_t target = uint32_t(std::min<uint64_t>(uint64_t(r.readPosition) + s->skipOwed, skipTo));
            if (target <= r.readPosition) continue;
            r.readPosition = target;
            RouteSwitchState& sw = mix.routeSwitch.at(c, o);
            const bool audible = audibleBefore(*s, target);
            if (!s->catchUpWaited) {
                sw.command = 2;
                sw.audible = audible;
            } else {
                armSwitch(sw, audible);
            }
        }
    }
}
