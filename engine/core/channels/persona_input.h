#pragma once
// The mix thread's persona path for one channel's block: the live stage
// replaces the voice (fading in over 480 frames after every swap), and a
// channel whose voice is still being built stays silent. Real-time.
#include <cstdint>

struct PersonaState;

void pullStripInput(const PersonaState& persona, uint32_t c, float* block, uint32_t frames, uint32_t channels) noexcept;

// The persona latency of channel c in frames (0 without a live stage).
int32_t personaLatencyFrames(const PersonaState& persona, uint32_t c) noexcept;
