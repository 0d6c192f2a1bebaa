#pragma once
// The control side's description of one node of a channel's rack: what was
// last requested of it, kept so that snapshots and plugin children can be
// told the node's state without asking the mix thread.
#include <cstdint>
#include <string>
#include <vector>

struct ShadowBand {
    uint32_t bandId = 0;
    int32_t bandType = 0;
    float frequency = 0.0f;  // Hz
    float gainDb = 0.0f;
    float Q = 0.0f;
    uint8_t enabled = 0;
};

struct NodeShadow {
    uint32_t nodeId = 0;
    uint16_t nodeType = 0;
    uint8_t bypassed = 0;
    uint8_t locked = 0;
    int32_t monitorMode = 0;
    uint8_t editorVisible = 0;
    std::string pluginText;   // UTF-8, for plugin nodes
    std::vector<float> params;  // by index; NaN means "not set"
    std::vector<ShadowBand> bands;  // in the order they were added
};
