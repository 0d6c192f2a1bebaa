#pragma once
// A voice turned into a chain: the nodes built from its records, the controls,
// LFOs and routes that survived the limits, and the LFOs' running state.
// Built on a control thread by applyVoice; then the nodes, controls and
// modulation are driven by whoever runs the chain.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/voices/voice_preset.h"

struct VoiceControl {
    int32_t node;   // index into AppliedVoice::nodes
    int32_t param;
    float value;    // the default until the user moves it
};

struct VoiceLfo {
    LfoShape shape;    // 0..5
    float rateHz;      // 0..20
    bool bipolar;
    float phase;       // [0, 1)
    float held;        // the sample-and-hold value, also the smoothed random's goal
    float smoothed;
    uint32_t rng;      // xorshift32 state
};

struct VoiceRoute {
    int32_t lfo;
    int32_t node;
    int32_t param;
    float depth;
    bool exponential;
    int32_t control;  // index into the kept controls, or -1
    float base;
};

// Routes grouped by their target parameter, in the order of each target's first route.
struct VoiceRouteGroup {
    int32_t first;  // index of the group's first route
    int32_t count;
    int32_t members[16];
};

struct AppliedVoice {
    static constexpr size_t kMaxControls = 8;
    static constexpr size_t kMaxLfos = 8;
    static constexpr size_t kMaxRoutes = 16;

    std::vector<std::unique_ptr<DspNode>> nodes;  // ids 1..n in list order
    std::vector<VoiceControl> controls;
    std::vector<VoiceLfo> lfos;
    std::vector<VoiceRoute> routes;
    std::vector<VoiceRouteGroup> groups;
    size_t droppedNodes = 0;   // nodes beyond the chain limit, left out
    bool abandoned = false;    // a node type the factory refused: no nodes at all
};
