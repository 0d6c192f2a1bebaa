/*
 * Takes a channel's newly appended frames through conditioning, rack, persona and metering, all in
 * one buffer, so each step hears the result of the one before. processChannel works directly on
 * the tail of the pending backlog and hands the strip's totals to the health counters at the end.
 * settleChannelSidechains belongs after all channels have run, since it closes the pass for every
 * sidechain ring.
 */
#include "engine/core/channels/process_channel.h"

#include <algorithm>
#include <cstring>

#include "engine/core/control/mix_settings.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/persona_state.h"
#include "engine/core/channels/channel_chain.h"
#include "engine/core/channels/persona_input.h"
#include "engine/devices/stream_state.h"

namespace {

// A running total the strip keeps, made the rack block's value (a strip never
// counts back, so this only ever adds).
void publishTotal(RackCounterBlock& rack, size_t row, uint64_t total) noexcept {
    // Adds only the difference: a row at 7 with a total of 10 gets 3. The subtraction is unsigned,
    // so a total below the row would wrap to a huge value.
    if (rack.own(row) != total) rack.add(row, total - rack.own(row));
}

// The strip's counts as the health report reads them from another thread.
void publishChannelHealth(HealthCounters& health, uint32_t c, const ChannelStrip& strip) noexcept {
    ChannelHealth& channel = health.channel[c];
    if (channel.samples.value != strip.samples) channel.samples.set(strip.samples);
    if (channel.prefaderOverSamples.value != strip.prefaderOverSamples)
        channel.prefaderOverSamples.set(strip.prefaderOverSamples);
    if (channel.faderOverSamples.value != strip.faderOverSamples) channel.faderOverSamples.set(strip.faderOverSamples);
    RackCounterBlock& rack = health.rack[c];
    // The host fields use their own index as the rack row, so both orders must stay matched.
    for (int f = 0; f < HostCounters::kFields; ++f) publishTotal(rack, size_t(f), strip.hostTotals[f]);
    publishTotal(rack, kRackPasses, strip.processedPasses);
    publishTotal(rack, kRackBypassTransitions, strip.bypassTransitions);
}

}  // namespace

void processChannel(const MixRecords& records, uint32_t c) noexcept {
    if (c >= MixThreadState::kChannels) return;
    MixThreadState& mix = records.mix;
    const ChannelInput& input = mix.channelInputs[c];
    if (!input.stream) return;
    CaptureMixRecord& record = input.stream->mix;
    PendingBuffer& pending = record.pending;
    const uint32_t channels = pending.channels();
    // Clamping to the backlog's length keeps the subtraction for first from wrapping below zero.
    // With 1024 frames pending and 480 appended, processing starts at frame 544.
    const uint32_t frames = std::min(input.appendedFrames, pending.frames());
    if (channels < 1 || frames == 0) return;
    // The new frames are processed in place where the routes will read them.
    const uint32_t first = pending.frames() - frames;
    float* block = pending.data() + size_t(first) * channels;

    ChannelState& channel = mix.channels[c];
    MixSideState& side = mix.mixSide;
    ChannelStrip& strip = side.strips[c];
    InputSideState& conditioning = side.inputSide[c];
    applyInputSide(conditioning, block, frames, channels);
    applyMonoSum(conditioning, records.settings.inputMono[c].load(std::memory_order_relaxed) != 0, block, frames, channels);
    // Looked up before the chain runs because the chain is given it too; null means the rack has
    // no such node.
    DspNode* post = findPostPersonaNode(channel.rack);
    runChannelChain(c, channel.rack, post, side.sidechains, side.chain, &record, block, frames, channels);
    pullStripInput(records.persona, c, block, frames, channels);
    // The key is taken after the persona stage but before the post node and the edit fade, so
    // neither of those affects it.
    writeSidechainRing(side.sidechains[c], block, frames, channels);
    if (post) runPostPersonaNode(*post, &record, block, frames, channels);
    applyRackEditFade(side.rackFades[c], block, frames, channels);
    rollUpHostCounters(channel.rack, strip);
    meterChannelBlock(channel, strip, block, frames, channels);
    publishChannelHealth(records.published.health, c, strip);
    // The samples were changed through a raw pointer, so the backlog has to be told which range is
    // different.
    pending.rewrote(first, frames);
}

void settleChannelSidechains(MixThreadState& mix, uint32_t passFrames) noexcept {
    // Includes the rings of channels where processChannel returned early and wrote nothing.
    for (SidechainRing& ring : mix.mixSide.sidechains) settleSidechainRing(ring, passFrames);
}
