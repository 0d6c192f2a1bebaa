/*
 * Moves streams between the device side and the mixer without locks. Other threads post bit masks
 * and offered pointers in the hand-over record; adoptStreams answers them in a fixed order:
 * resets, releases, new inputs, side changes, new outputs. A stream leaves through its slot's
 * retired pointer, stored only after the mixer has dropped its own. Each answered mask loses just
 * the bits that were handled, so requests for other slots wait for the next pass. The lost masks
 * and heal counters are then published from the resulting state.
 */
#include "engine/core/mix/stream_adoption.h"

#include <algorithm>

#include "engine/core/asio/asio_master_state.h"
#include "engine/core/channels/follower_channels.h"
#include "engine/core/channels/input_side.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/outputs/hardware_outputs.h"
#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"

namespace {

constexpr uint32_t kChannels = MixThreadState::kChannels;
constexpr uint32_t kOutputs = MixThreadState::kOutputs;
constexpr uint32_t kHardwareOutputKinds = 6;

uint64_t passCount(const DeviceHandOver& handOver) { return handOver.mixPassCount.load(std::memory_order_acquire); }

// What reports show of the stream a channel reads; a stream adopted while the
// channel still held another replaced it.
void publishAdoptedInput(StreamHandOver& h, uint32_t c, const StreamState& s, bool replacing) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (replacing) h.replacedInputs[c].fetch_add(1, relaxed);
    const uint32_t period = s.mix.pacing.setpointPeriodFrames;
    // A stream without a set period is reported as 480 frames, 10 ms at 48 kHz.
    h.inputPeriodFrames[c].store(period > 0 ? period : 480u, relaxed);
    h.inputChannels[c].store(s.mix.pacing.channels == 1 ? 1 : 2, relaxed);
}

void adoptInputs(MixThreadState& mix, DeviceHandOver& handOver, bool clockHeld, const AsioEngine* host) noexcept {
    StreamHandOver& h = handOver.streams;
    // Acquire makes what was written before the bit was raised visible here, including the offered
    // pointer.
    const uint32_t waiting = h.newInputs.load(std::memory_order_acquire);
    uint32_t handled = 0;
    for (uint32_t c = 0; c < kChannels; ++c) {
        if (!(waiting & slotBit(c))) continue;
        auto& slot = h.inputs[c];
        // adoptStreams clears this flag when the release is reported, so a busy channel is tried
        // again on a later pass.
        if (slot.releaseInUse.load(std::memory_order_acquire)) continue;  // busy: keep the bit
        // Marked before the null check, so a bit without an offer is cleared too instead of being
        // looked at on every pass.
        handled |= slotBit(c);
        StreamState* s = slot.offered.load(std::memory_order_acquire);
        if (!s) continue;
        ChannelInput& in = mix.channelInputs[c];
        // Must run before in.stream is overwritten, since the old pointer tells whether this is a
        // replacement.
        publishAdoptedInput(h, c, *s, in.stream != nullptr);
        in.stream = s;
        in.active = true;
        in.pullCapacity = slot.offeredPullCapacity.load(std::memory_order_relaxed);
        in.appendedFrames = 0;
        // Live routes of a drift-corrected stream start with fresh pull state, not with what they
        // built up on the previous stream.
        if (s->mix.pacing.driftActive)
            for (uint32_t o = 0; o < kOutputs; ++o) {
                RouteState& route = mix.routeState.at(c, o);
                if (route.live) route.pull = RoutePullState{0, 0, false, 1};
            }
        InputSideState& side = mix.mixSide.inputSide[c];
        side.side = s->device.side;
        snapInputSide(side);  // a new stream starts on its side without a fade
        // A secondary hears nothing until it is linked to its owner's stream.
        h.inputKind[c].store(s->link.secondary ? uint8_t(kInputNone) : s->device.inputKind, std::memory_order_relaxed);
        // An ASIO binding needs the clock master's record. When this pass doesn't hold it, the
        // binding waits for bindDeferredInputs.
        if (s->mix.pacing.asio) bindInputNowOrLater(mix, c, clockHeld, host);
        h.inputGeneration[c].fetch_add(1, std::memory_order_relaxed);
        h.inputSwaps.fetch_add(1, std::memory_order_relaxed);
        // Active before the offered pointer clears, so the device thread never
        // sees the channel without either.
        slot.active.store(true, std::memory_order_release);
        slot.offered.store(nullptr, std::memory_order_release);
    }
    // Bits of busy channels, and bits raised for other channels since the load, stay set.
    if (handled) h.newInputs.fetch_and(~handled, std::memory_order_acq_rel);
}

void adoptOutputs(MixThreadState& mix, DeviceHandOver& handOver) noexcept {
    StreamHandOver& h = handOver.streams;
    const uint32_t waiting = h.newOutputs.load(std::memory_order_acquire);
    uint32_t handled = 0;
    for (uint32_t o = 0; o < kOutputs; ++o) {
        if (!(waiting & slotBit(o))) continue;
        auto& slot = h.outputs[o];
        // As with inputs, a slot still being released keeps its bit and its offer.
        if (slot.releaseInUse.load(std::memory_order_acquire)) continue;
        handled |= slotBit(o);
        RenderStreamState* r = slot.offered.load(std::memory_order_acquire);
        if (!r) continue;
        bindOutputStream(mix, o, r);
        // Same order as for inputs: active rises before the offer clears, so the slot never looks
        // empty in between.
        slot.active.store(true, std::memory_order_release);
        slot.offered.store(nullptr, std::memory_order_release);
    }
    if (handled) h.newOutputs.fetch_and(~handled, std::memory_order_acq_rel);
}

void publishLostMasks(const MixThreadState& mix, DeviceHandOver& handOver) noexcept {
    // Both masks are rebuilt from nothing on each pass, so a bit falls by itself once the lost
    // stream is unbound or replaced.
    uint32_t inputs = 0, outputs = 0;
    for (uint32_t c = 0; c < kChannels; ++c) {
        const StreamState* s = mix.channelInputs[c].stream;
        if (s && s->isLost()) inputs |= slotBit(c);
    }
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const RenderStreamState* r = mix.outputStreams[o];
        if (r && r->output.deviceInvalidated.load(std::memory_order_relaxed)) outputs |= slotBit(o);
    }
    StreamHandOver& h = handOver.streams;
    // Comparing first spares the shared cache line a write on passes where nothing changed.
    if (h.lostInputs.load(std::memory_order_relaxed) != inputs) h.lostInputs.store(inputs, std::memory_order_release);
    if (h.lostOutputs.load(std::memory_order_relaxed) != outputs) h.lostOutputs.store(outputs, std::memory_order_release);
}

// The device thread's heals reach the health counters only when they moved;
// the longest teardown since the last look enters the window maximum.
void mirrorDeviceHeals(const MixRecords& records) noexcept {
    if (!records.deviceSide) return;
    EngineDeviceSide& side = *records.deviceSide;
    const uint64_t heals = side.inputSlots().heals.load(std::memory_order_relaxed) +
                           side.outputSlots().heals.load(std::memory_order_relaxed);
    MixHealth& mix = records.published.health.mix;
    // Leaves the longest teardown times in place until the heal count moves.
    if (heals == mix.heals.value) return;
    // The exchange takes the maximum and zeroes it, so a teardown is handed on once and the next
    // look starts fresh.
    const uint32_t longest = std::max(side.inputSlots().healMaxMicros.exchange(0, std::memory_order_relaxed),
                                      side.outputSlots().healMaxMicros.exchange(0, std::memory_order_relaxed));
    if (longest) mix.healMaxUs.updateMax(longest);
    mix.heals.set(heals);
}

}  // namespace

// Read positions refer to the stream being dropped and would be meaningless in the next one, so
// they restart at zero on each of the channel's routes.
void clearChannelRouteState(MixThreadState& mix, uint32_t c) noexcept {
    for (uint32_t o = 0; o < kOutputs; ++o) {
        RouteState& route = mix.routeState.at(c, o);
        route.readPosition = 0;
        route.audibleAtEnd = 0;
    }
}

// Detaches a channel's stream and hands it back through the slot. The order matters: reports and
// mixer pointers are cleared first, then the stream is retired, and the generation rises last as
// the answer to the request. A channel without a stream goes through the same steps and retires
// null, so the requester still gets its answer.
void resetInputState(MixThreadState& mix, DeviceHandOver& handOver, uint32_t c) noexcept {
    // An index out of range is ignored and raises no generation.
    if (c >= kChannels) return;
    StreamHandOver& streams = handOver.streams;
    auto& slot = streams.inputs[c];
    ChannelInput& in = mix.channelInputs[c];
    StreamState* s = in.stream;
    // Its followers hear nothing until the channel's next stream feeds them.
    if (s)
        for (uint32_t i = 0; i < s->link.followerCount; ++i)
            streams.inputKind[uint32_t(s->link.followerChannels[i])].store(kInputNone, std::memory_order_relaxed);
    // Comes after the loop above, which still needs the follower list.
    unlinkChannel(mix, c);
    streams.driftPpm[c].store(0.0f, std::memory_order_relaxed);
    streams.driftTarget[c].store(0.0f, std::memory_order_relaxed);
    streams.driftCushionError[c].store(0.0f, std::memory_order_relaxed);
    streams.inputKind[c].store(kInputNone, std::memory_order_relaxed);
    streams.inputPeriodFrames[c].store(0, std::memory_order_relaxed);
    streams.inputChannels[c].store(0, std::memory_order_relaxed);
    in.stream = nullptr;
    clearChannelRouteState(mix, c);
    streams.inputSwaps.fetch_add(1, std::memory_order_relaxed);
    in.active = false;
    in.appendedFrames = 0;
    slot.active.store(false, std::memory_order_release);
    // Stored before the release of retired, so a thread that acquires the pointer also sees the
    // pass in which the mixer let go. It can compare that with mixPassCount.
    slot.retiredPass.store(passCount(handOver), std::memory_order_relaxed);
    slot.retired.store(s, std::memory_order_release);
    slot.resetGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// The output counterpart of resetInputState, with the same closing order of active, retiredPass,
// retired and resetGeneration. It clears the routes of one output across all channels, where
// clearChannelRouteState clears one channel across all outputs.
void resetOutputState(MixThreadState& mix, DeviceHandOver& handOver, uint32_t o) noexcept {
    if (o >= kOutputs) return;
    auto& slot = handOver.streams.outputs[o];
    RenderStreamState* r = mix.outputStreams[o];
    mix.outputStreams[o] = nullptr;
    // Outputs from index 6 up keep their kind. The mirror is cleared along with the value because
    // the drop watch reads only the mirror.
    if (o < kHardwareOutputKinds) {
        mix.mixSide.kind[o] = 0;
        mix.mixSide.kindMirror[o].store(0, std::memory_order_relaxed);
    }
    for (uint32_t c = 0; c < kChannels; ++c) {
        RouteState& route = mix.routeState.at(c, o);
        route.readPosition = 0;
        route.audibleAtEnd = 0;
    }
    slot.active.store(false, std::memory_order_release);
    slot.retiredPass.store(passCount(handOver), std::memory_order_relaxed);
    slot.retired.store(r, std::memory_order_release);
    slot.resetGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Runs the whole exchange for one pass, on the mix thread. Resets come before adoption: when a
// channel has both a reset and a new offer waiting, the old stream is retired and the new one
// taken in the same pass. In the opposite order the reset would throw out the stream just adopted.
void adoptStreams(const MixRecords& records, bool clockHeld) noexcept {
    MixThreadState& mix = records.mix;
    DeviceHandOver& handOver = records.handOver;
    StreamHandOver& h = handOver.streams;
    // The host's counts may be read on a pass that holds its record while it runs.
    const AsioEngine* host = records.asio && mix.mixClock.asio.hostReadable ? &records.asio->host : nullptr;
    // Comes before the resets, because resetInputState unlinks the channel it clears.
    promoteFollower(mix, h, clockHeld, host);
    if (const uint32_t resets = h.inputResets.load(std::memory_order_acquire)) {
        for (uint32_t c = 0; c < kChannels; ++c)
            if (resets & slotBit(c)) resetInputState(mix, handOver, c);
        // Only the bits read above are cleared; a reset posted meanwhile for another channel stays
        // for the next pass.
        h.inputResets.fetch_and(~resets, std::memory_order_acq_rel);
    }
    if (const uint32_t resets = h.outputResets.load(std::memory_order_acquire)) {
        for (uint32_t o = 0; o < kOutputs; ++o)
            if (resets & slotBit(o)) resetOutputState(mix, handOver, o);
        h.outputResets.fetch_and(~resets, std::memory_order_acq_rel);
    }
    // Handled before adoptInputs, so a slot whose release is reported now can take its waiting
    // stream in this same pass.
    if (const uint32_t released = h.inputReleases.load(std::memory_order_acquire)) {
        for (uint32_t c = 0; c < kChannels; ++c)
            if (released & slotBit(c)) {
                // The counters are folded into the totals before the flag clears, because
                // afterwards the slot may be used again.
                foldReleasedInputCounters(h.releasedInputCounters[c], h.inputTotals[c]);
                h.inputs[c].releaseInUse.store(false, std::memory_order_release);
            }
        h.inputReleases.fetch_and(~released, std::memory_order_acq_rel);
    }
    if (const uint32_t released = h.outputReleases.load(std::memory_order_acquire)) {
        for (uint32_t o = 0; o < kOutputs; ++o)
            if (released & slotBit(o)) h.outputs[o].releaseInUse.store(false, std::memory_order_release);
        h.outputReleases.fetch_and(~released, std::memory_order_acq_rel);
    }
    adoptInputs(mix, handOver, clockHeld, host);
    // Follows adoption so that a secondary and its owner can be linked in the pass that adopts
    // them.
    linkWaitingFollowers(mix, h);
    // Applied after adoption, so a waiting change wins over the side a new stream brought. Unlike
    // adoption, this doesn't snap the input side.
    if (const uint32_t changed = h.sideChanges.load(std::memory_order_acquire)) {
        for (uint32_t c = 0; c < kChannels; ++c)
            if (changed & slotBit(c)) mix.mixSide.inputSide[c].side = h.channelSide[c].load(std::memory_order_relaxed);
        h.sideChanges.fetch_and(~changed, std::memory_order_acq_rel);
    }
    adoptOutputs(mix, handOver);
    // Also picks up bindings that earlier passes had to put off.
    if (clockHeld) bindDeferredInputs(mix, host);
    // Taken after the resets and adoptions, so the masks describe the streams this pass will use.
    publishLostMasks(mix, handOver);
    mirrorDeviceHeals(records);
}

namespace {

// Gives callers the reset and unbind operations through the MixSideStreams interface. It keeps no
// state of its own and changes the mixer's record directly, so it must not be used while a pass is
// running on another thread.
class EngineMixSideStreams final : public MixSideStreams {
public:
    EngineMixSideStreams(MixThreadState& m, DeviceHandOver& h) : mix(m), handOver(h) {}
    void resetInput(uint32_t c) override { resetInputState(mix, handOver, c); }
    void resetOutput(uint32_t o) override { resetOutputState(mix, handOver, o); }
    // Null when the channel has no stream.
    StreamState* boundInput(uint32_t c) override { return mix.channelInputs[c].stream; }
    RenderStreamState* boundOutput(uint32_t o) override { return mix.outputStreams[o]; }
    // Only drops the mixer's pointer. Unlike resetInput it retires nothing, raises no generation
    // and leaves the reported values and route positions as they were, so the caller has to keep
    // track of the stream.
    void unbindInput(uint32_t c) override {
        mix.channelInputs[c].stream = nullptr;
        mix.channelInputs[c].active = false;
    }
    void unbindOutput(uint32_t o) override { mix.outputStreams[o] = nullptr; }

private:
    MixThreadState& mix;
    DeviceHandOver& handOver;
};

}  // namespace

// The returned object holds references to both records, which must outlive it.
std::unique_ptr<MixSideStreams> makeMixSideStreams(MixThreadState& mix, DeviceHandOver& handOver) {
    return std::make_unique<EngineMixSideStreams>(mix, handOver);
}
