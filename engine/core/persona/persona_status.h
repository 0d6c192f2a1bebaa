#pragma once
// A channel's persona as the health report, the drop watch and the level
// thread read it: counters cumulative over every stage the channel had.
#include <cstdint>

struct PersonaStatus {
    bool live = false;
    bool ai = false;
    double lastBlockMs = 0.0;
    int64_t underruns = 0;
    int64_t catchupDrops = 0;
    int64_t catchupDroppedFrames = 0;
    int64_t outputDroppedFrames = 0;
    int64_t inputDroppedFrames = 0;
    int64_t sanitizedSamples = 0;
    int64_t underrunFrames = 0;
    int64_t blocks = 0;
    int64_t blockMicros = 0;
    uint32_t blockMaxMicros = 0;
    double blockRunningMs = -1.0;
};
