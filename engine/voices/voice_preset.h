#pragma once
// The records of a voice: a recipe for a channel's effect chain (nodes with
// parameter values and EQ bands, user controls, LFOs and modulation routes).
// Built-in voices and clients' chain descriptions both fill these.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dsp/node_type.h"

struct ChainParam {
    int32_t paramIdx = 0;
    float value = 0.0f;
};

struct ChainBand {
    int32_t bandType = 0;  // EqBandType
    float frequency = 0.0f;
    float gainDb = 0.0f;
    float Q = 0.0f;
};

struct ChainNode {
    NodeType nodeType = 0;
    std::vector<ChainParam> params;
    std::vector<ChainBand> bands;
};

struct ChainControl {
    std::string label;
    float min = 0.0f;
    float max = 0.0f;
    float defaultValue = 0.0f;
    int32_t node = 0;   // index into the voice's nodes
    int32_t param = 0;  // parameter index of that node
    int32_t reserved = 0;
};

// 0 sine, 1 triangle, 2 rising saw, 3 square, 4 sample-and-hold, 5 smoothed random.
using LfoShape = int32_t;

struct ChainLfo {
    LfoShape shape = 0;
    float rateHz = 0.0f;
    int32_t bipolar = 0;
    float phase = 0.0f;  // cycles; only the fractional part counts
};

struct ChainModRoute {
    int32_t lfo = 0;
    int32_t node = 0;
    int32_t param = 0;
    float depth = 0.0f;
    int32_t exponential = 0;
    int32_t control = -1;  // control whose value is the base, or -1
    float base = 0.0f;
};

struct VoicePreset {
    std::string id;
    std::string name;
    std::string tagline;
    std::string extraText;
    std::vector<ChainNode> nodes;
    std::vector<ChainControl> controls;
    std::vector<ChainLfo> lfos;
    std::vector<ChainModRoute> routes;
};

using VoiceCatalog = std::vector<VoicePreset>;
