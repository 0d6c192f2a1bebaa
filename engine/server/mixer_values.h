#pragma once
// The values the mixer requests compute before they call the engine: the
// single-precision gain clamp and the mute-cue word.
#include <cstdint>

#include "engine/server/mixer_control.h"

// +12 dB, the largest gain or volume the mixer takes. Written with eight
// digits because "3.981072f" would round to the float above it.
inline constexpr float kWireGainCeiling = 3.9810717f;

// Single precision; not above 0 gives 0, the ceiling or more gives the ceiling.
float clampWireGain(double value);
// 3 talk (whatever "muted" says), 1 muted, 2 open.
uint32_t muteCueMode(bool muted, bool talk);
// Stores mode + 4 x channel for the mix thread, when the channel is below 7
// and the mode is not 0; a later cue replaces one not yet played.
void setMuteCue(MixerControl& mixer, uint32_t mode, int32_t channel);
