#pragma once
// A channel's new frames of the pass, processed in place in its pending
// buffer before any route reads them: input side and mono sum, the rack, the
// voice-pending silence, then the strip meters.
#include <cstdint>

class AudioEngine;

// Processes the last appendedFrames frames of the channel's pending buffer.
// Mix thread only; real-time: no allocation.
void processChannel(AudioEngine& engine, uint32_t channel) noexcept;
