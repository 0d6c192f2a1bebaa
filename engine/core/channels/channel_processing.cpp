/*
 * Runs a channel's effect rack over its new frames in place, then meters the result at unity and
 * at fader gain, adding to counters that live in the strip across passes.
 */
#include "engine/core/channels/channel_processing.h"

#include <algorithm>

#include "engine/dsp/node_runner.h"

void runRackNodes(const std::vector<DspNodePtr>& rack, ChainScratch& scratch, const DspNode* skip, float* block,
                  uint32_t frames, uint32_t channels) noexcept {
    // A rack of 150 nodes runs as 64, 64 and 22, each part working on the samples the previous one
    // left in the block.
    for (size_t from = 0; from < rack.size(); from += scratch.nodes.size()) {
        const size_t count = std::min(rack.size() - from, scratch.nodes.size());
        for (size_t i = 0; i < count; ++i) scratch.nodes[i] = rack[from + i].get();
        runNodeList(scratch.nodes.data(), count, skip, block, int(frames), int(channels), 48000);
    }
}

void runChannelRack(ChannelState& channel, ChannelStrip& strip, ChainScratch& scratch, float* block, uint32_t frames,
                    uint32_t channels) noexcept {
    if (!block || frames == 0 || channels == 0 || channel.rack.empty()) return;
    runRackNodes(channel.rack, scratch, nullptr, block, frames, channels);
    // Counts only passes that ran a rack; an empty one returns above.
    ++strip.processedPasses;
}

void meterChannelBlock(const ChannelState& channel, ChannelStrip& strip, const float* block, uint32_t frames,
                       uint32_t channels) noexcept {
    if (!block || frames == 0 || channels == 0) return;
    const uint32_t sampleCount = frames * channels;
    // The block is const here, so the fader gain only scales the reading: audibleGain 0.5 with
    // volume 0.5 meters at 0.25.
    strip.faderOverSamples +=
        accumulateMeter(strip.postFaderMeter, block, sampleCount, channels, channel.audibleGain * channel.volume);
    strip.prefaderOverSamples += accumulateMeter(strip.preFaderMeter, block, sampleCount, channels, 1.0f);
    strip.samples += sampleCount;
}

void processChannelBlock(ChannelState& channel, ChannelStrip& strip, ChainScratch& scratch, float* block,
                         uint32_t frames, uint32_t channels) noexcept {
    runChannelRack(channel, strip, scratch, block, frames, channels);
    // Must follow the rack, so even the pre-fader meter reads processed samples; an empty rack is
    // still metered.
    meterChannelBlock(channel, strip, block, frames, channels);
}
