/*
 * Clamps a requested gain to the mixer's range and packs a mute cue's mode and channel into one
 * word.
 */
#include "engine/server/mixer_values.h"

float clampWireGain(double value) {
    float f = float(value);
    // The negated test also turns NaN into 0.
    if (!(f > 0.0f)) f = 0.0f;
    if (f >= kWireGainCeiling) f = kWireGainCeiling;
    return f;
}

uint32_t muteCueMode(bool muted, bool talk) {
    if (talk) return 3;
    return muted ? 1 : 2;
}

void setMuteCue(MixerControl& mixer, uint32_t mode, int32_t channel) {
    if (channel < 0 || channel >= 7 || mode == 0) return;
    // Mode 3 on channel 6 gives 27; modes 1 to 3 fit below the channel's factor of 4.
    mixer.storeMuteCueWord(mode + 4 * uint32_t(channel));
}
