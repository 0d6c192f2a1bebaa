#include "engine/core/mix/stream_adoption.h"

#include <algorithm>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"
#include "engine/core/outputs/hardware_outputs.h"
#include "engine/core/channels/input_side.h"
#include "engine/devices/stream_state.h"

namespace {

uint32_t bit(uint32_t index) { return 1u << index; }

uint64_t passCount(AudioEngine& engine) { return engine.handOver.mixPassCount.load(std::memory_order_acquire); }

void adoptInputs(AudioEngine& engine) noexcept {
    StreamHandOver& h = engine.handOver.streams;
    const uint32_t waiting = h.newInputs.load(std::memory_order_acquire);
    uint32_t handled = 0;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        if (!(waiting & bit(c))) continue;
        auto& slot = h.inputs[c];
        if (slot.releaseInUse.load(std::memory_order_acquire)) continue;  // busy: keep the bit
        handled |= bit(c);
        StreamState* s = slot.offered.load(std::memory_order_acquire);
        if (!s) continue;
        AudioEngine::ChannelInput& in = engine.channelInputs[c];
        in.stream = s;
        in.active = true;
        in.pullCapacity = slot.offeredPullCapacity.load(std::memory_order_relaxed);
        in.appendedFrames = 0;
        InputSideState& side = engine.mixSide.inputSide[c];
        side.side = s->device.side;
        snapInputSide(side);  // a new stream starts on its side without a fade
        h.inputKind[c].store(s->device.inputKind, std::memory_order_relaxed);
        h.inputSwaps.fetch_add(1, std::memory_order_relaxed);
        // Active before the offered pointer clears, so the device thread never
        // sees the channel without either.
        slot.active.store(true, std::memory_order_release);
        slot.offered.store(nullptr, std::memory_order_release);
    }
    if (handled) h.newInputs.fetch_and(~handled, std::memory_order_acq_rel);
}

void adoptOutputs(AudioEngine& engine) noexcept {
    StreamHandOver& h = engine.handOver.streams;
    const uint32_t waiting = h.newOutputs.load(std::memory_order_acquire);
    uint32_t handled = 0;
    for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o) {
        if (!(waiting & bit(o))) continue;
        auto& slot = h.outputs[o];
        if (slot.releaseInUse.load(std::memory_order_acquire)) continue;
        handled |= bit(o);
        RenderStreamState* r = slot.offered.load(std::memory_order_acquire);
        if (!r) continue;
        bindOutputStream(engine, o, r);
        slot.active.store(true, std::memory_order_release);
        slot.offered.store(nullptr, std::memory_order_release);
    }
    if (handled) h.newOutputs.fetch_and(~handled, std::memory_order_acq_rel);
}

void publishLostMasks(AudioEngine& engine) noexcept {
    uint32_t inputs = 0, outputs = 0;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        const StreamState* s = engine.channelInputs[c].stream;
        if (s && s->isLost()) inputs |= bit(c);
    }
    for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o) {
        const RenderStreamState* r = engine.outputStreams[o];
        if (r && r->output.deviceInvalidated.load(std::memory_order_relaxed)) outputs |= bit(o);
    }
    StreamHandOver& h = engine.handOver.streams;
    if (h.lostInputs.load(std::memory_order_relaxed) != inputs) h.lostInputs.store(inputs, std::memory_order_release);
    if (h.lostOutputs.load(std::memory_order_relaxed) != outputs) h.lostOutputs.store(outputs, std::memory_order_release);
}

// The device thread's heals reach the health counters only when they moved;
// the longest teardown since the last look enters the window maximum.
void mirrorDeviceHeals(AudioEngine& engine) noexcept {
    if (!engine.deviceSide) return;
    EngineDeviceSide& side = *engine.deviceSide;
    const uint64_t heals = side.inputSlots().heals.load(std::memory_order_relaxed) +
                           side.outputSlots().heals.load(std::memory_order_relaxed);
    MixHealth& mix = engine.health.mix;
    if (heals == mix.heals.value) return;
    const uint32_t longest = std::max(side.inputSlots().healMaxMicros.exchange(0, std::memory_order_relaxed),
                                      side.outputSlots().healMaxMicros.exchange(0, std::memory_order_relaxed));
    if (longest) mix.healMaxUs.updateMax(longest);
    mix.heals.set(heals);
}

}  // namespace

void clearChannelRouteState(AudioEngine& engine, uint32_t c) noexcept {
    for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o) {
        RouteState& route = engine.routeState[c * AudioEngine::kOutputs + o];
        route.readPosition = 0;
        route.audibleAtEnd = 0;
    }
}

void resetInputState(AudioEngine& engine, uint32_t c) noexcept {
    if (c >= AudioEngine::kChannels) return;
    auto& slot = engine.handOver.streams.inputs[c];
    AudioEngine::ChannelInput& in = engine.channelInputs[c];
    StreamState* s = in.stream;
    engine.handOver.streams.driftPpm[c].store(0.0f, std::memory_order_relaxed);
    engine.handOver.streams.driftTarget[c].store(0.0f, std::memory_order_relaxed);
    engine.handOver.streams.inputKind[c].store(kInputNone, std::memory_order_relaxed);
    in.stream = nullptr;
    clearChannelRouteState(engine, c);
    engine.handOver.streams.inputSwaps.fetch_add(1, std::memory_order_relaxed);
    in.active = false;
    in.appendedFrames = 0;
    slot.active.store(false, std::memory_order_release);
    slot.retiredPass.store(passCount(engine), std::memory_order_relaxed);
    slot.retired.store(s, std::memory_order_release);
    slot.resetGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void resetOutputState(AudioEngine& engine, uint32_t o) noexcept {
    if (o >= AudioEngine::kOutputs) return;
    auto& slot = engine.handOver.streams.outputs[o];
    RenderStreamState* r = engine.outputStreams[o];
    engine.outputStreams[o] = nullptr;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        RouteState& route = engine.routeState[c * AudioEngine::kOutputs + o];
        route.readPosition = 0;
        route.audibleAtEnd = 0;
    }
    slot.active.store(false, std::memory_order_release);
    slot.retiredPass.store(passCount(engine), std::memory_order_relaxed);
    slot.retired.store(r, std::memory_order_release);
    slot.resetGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void adoptStreams(AudioEngine& engine) noexcept {
    StreamHandOver& h = engine.handOver.streams;
    if (const uint32_t resets = h.inputResets.load(std::memory_order_acquire)) {
        for (uint32_t c = 0; c < AudioEngine::kChannels; ++c)
            if (resets & bit(c)) resetInputState(engine, c);
        h.inputResets.fetch_and(~resets, std::memory_order_acq_rel);
    }
    if (const uint32_t resets = h.outputResets.load(std::memory_order_acquire)) {
        for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o)
            if (resets & bit(o)) resetOutputState(engine, o);
        h.outputResets.fetch_and(~resets, std::memory_order_acq_rel);
    }
    if (const uint32_t released = h.inputReleases.load(std::memory_order_acquire)) {
        for (uint32_t c = 0; c < AudioEngine::kChannels; ++c)
            if (released & bit(c)) {
                foldReleasedInputCounters(h.releasedInputCounters[c], h.inputTotals[c]);
                h.inputs[c].releaseInUse.store(false, std::memory_order_release);
            }
        h.inputReleases.fetch_and(~released, std::memory_order_acq_rel);
    }
    if (const uint32_t released = h.outputReleases.load(std::memory_order_acquire)) {
        for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o)
            if (released & bit(o)) h.outputs[o].releaseInUse.store(false, std::memory_order_release);
        h.outputReleases.fetch_and(~released, std::memory_order_acq_rel);
    }
    adoptInputs(engine);
    adoptOutputs(engine);
    publishLostMasks(engine);
    mirrorDeviceHeals(engine);
}

namespace {

class EngineMixSideStreams final : public MixSideStreams {
public:
    explicit EngineMixSideStreams(AudioEngine& e) : engine(e) {}
    void resetInput(uint32_t c) override { resetInputState(engine, c); }
    void resetOutput(uint32_t o) override { resetOutputState(engine, o); }
    StreamState* boundInput(uint32_t c) override { return engine.channelInputs[c].stream; }
    RenderStreamState* boundOutput(uint32_t o) override { return engine.outputStreams[o]; }
    void unbindInput(uint32_t c) override {
        engine.channelInputs[c].stream = nullptr;
        engine.channelInputs[c].active = false;
    }
    void unbindOutput(uint32_t o) override { engine.outputStreams[o] = nullptr; }

private:
    AudioEngine& engine;
};

}  // namespace

std::unique_ptr<MixSideStreams> makeMixSideStreams(AudioEngine& engine) {
    return std::make_unique<EngineMixSideStreams>(engine);
}
