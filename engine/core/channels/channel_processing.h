#pragma once
// One channel's block of new frames through its effect chain, in place, then
// metered before and after the fader.
#include <array>
#include <cstdint>

#include "engine/core/channels/channel_state.h"
#include "engine/core/meters/meter_window.h"
#include "engine/dsp/host_counters.h"

struct ChannelStrip {
    MeterWindow preFaderMeter;
    MeterWindow postFaderMeter;
    uint64_t processedPasses = 0;
    uint64_t samples = 0;
    uint64_t prefaderOverSamples = 0;
    uint64_t faderOverSamples = 0;
    uint64_t bypassTransitions = 0;
    HostCounters hostTotals;  // the nodes' counters over the strip's life, field by field
};

// The chain as plain pointers for the node runner, a part of the rack at a time.
struct ChainScratch {
    std::array<DspNode*, 64> nodes{};
};

// Every node of the rack in order, skipping `skip`, however far the rack has
// grown past the scratch: it is handed to the runner a scratch-full at a time.
void runRackNodes(const std::vector<DspNodePtr>& rack, ChainScratch& scratch, const DspNode* skip, float* block,
                  uint32_t frames, uint32_t channels) noexcept;
// The rack alone, in place. Real-time: no allocation.
void runChannelRack(ChannelState& channel, ChannelStrip& strip, ChainScratch& scratch, float* block, uint32_t frames,
                    uint32_t channels) noexcept;
// The two strip meters and the sample and over counters of a processed block.
void meterChannelBlock(const ChannelState& channel, ChannelStrip& strip, const float* block, uint32_t frames,
                       uint32_t channels) noexcept;

// Runs the rack over `frames` interleaved frames (1 or 2 channels) at 48 kHz
// and meters the result. Real-time: no allocation.
void processChannelBlock(ChannelState& channel, ChannelStrip& strip, ChainScratch& scratch, float* block,
                         uint32_t frames, uint32_t channels) noexcept;
