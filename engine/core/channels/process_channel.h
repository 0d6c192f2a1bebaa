#pragma once
// A channel's new frames of the pass, processed in place in its backlog
// before any route reads them: input side and mono sum, the rack, the
// voice-pending silence, the sidechain key, the node that follows the voice,
// the strip meters and the nodes' counters.
#include <cstdint>

struct MixRecords;
struct MixThreadState;

// Processes the last appendedFrames frames of the channel's backlog.
// Mix thread only; real-time: no allocation.
void processChannel(const MixRecords& records, uint32_t channel) noexcept;

// After every channel ran: each sidechain ring fills what the pass did not
// write with zeros, so it advances by the pass length.
void settleChannelSidechains(MixThreadState& mix, uint32_t passFrames) noexcept;
