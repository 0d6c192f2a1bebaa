#include "engine/core/channels/process_channel.h"

#include <algorithm>
#include <cstring>

#include "engine/core/audio_engine.h"
#include "engine/core/channels/channel_chain.h"
#include "engine/devices/stream_state.h"

void processChannel(AudioEngine& engine, uint32_t c) noexcept {
    if (c >= AudioEngine::kChannels) return;
    const AudioEngine::ChannelInput& input = engine.channelInputs[c];
    if (!input.stream) return;
    CaptureMixRecord& record = input.stream->mix;
    ChannelBacklog& backlog = record.backlog;
    const uint32_t channels = backlog.channels();
    const uint32_t frames = std::min(input.appendedFrames, backlog.frames());
    if (channels < 1 || frames == 0) return;
    // The new frames are processed in place where the routes will read them.
    const uint32_t first = backlog.frames() - frames;
    float* block = backlog.data() + size_t(first) * channels;

    ChannelState& channel = engine.channels[c];
    MixSideState& side = engine.mixSide;
    ChannelStrip& strip = side.strips[c];
    InputSideState& conditioning = side.inputSide[c];
    applyInputSide(conditioning, block, frames, channels);
    applyMonoSum(conditioning, engine.inputMono[c].load(std::memory_order_relaxed) != 0, block, frames, channels);
    DspNode* post = findPostPersonaNode(channel.rack);
    runChannelChain(c, channel.rack, post, side.sidechains, side.chain, &record, block, frames, channels);
    // The raw voice stays unheard while the channel's voice is being built.
    const bool voicePending = (engine.personaPending.load(std::memory_order_relaxed) >> c) & 1u;
    if (voicePending && !engine.liveStage[c].load(std::memory_order_acquire))
        std::memset(block, 0, sizeof(float) * size_t(frames) * channels);
    writeSidechainRing(side.sidechains[c], block, frames, channels);
    if (post) runPostPersonaNode(*post, &record, block, frames, channels);
    applyRackEditFade(side.rackFades[c], block, frames, channels);
    rollUpHostCounters(channel.rack, strip);
    meterChannelBlock(channel, strip, block, frames, channels);
    backlog.rewrote(first, frames);
}

void settleChannelSidechains(AudioEngine& engine, uint32_t passFrames) noexcept {
    for (SidechainRing& ring : engine.mixSide.sidechains) settleSidechainRing(ring, passFrames);
}
