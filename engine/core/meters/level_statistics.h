#pragma once
// Peak and overload counting of one signal point (a channel before and after
// its fader, an output), rolled into the health report.
#include <cstdint>

struct LevelStatistics {
    float peak = 0.0f;
    uint64_t samples = 0;
    uint64_t overSamples = 0;
};
