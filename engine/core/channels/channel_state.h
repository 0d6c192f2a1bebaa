#pragma once
// The live state of one input channel; only the mix thread touches it.
#include <vector>

#include "engine/core/control/dsp_node_ptr.h"
#include "engine/core/meters/level_statistics.h"

struct ChannelState {
    float volume = 1.0f;
    uint8_t muted = 0;
    uint8_t soloed = 0;
    float audibleGain = 1.0f;  // the mute and solo ramp
    LevelStatistics preFader;
    LevelStatistics postFader;
    std::vector<DspNodePtr> rack;  // processing order; capacity reserved for inserts
};
