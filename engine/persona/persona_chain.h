#pragma once
// A persona's chain of built-in nodes: built from a voice record on the voice
// build worker, then run once per mix block on the mix thread with up to 8
// user controls, 8 LFOs and 16 modulation routes.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/voices/voice_preset.h"

struct LfoState {
    int32_t shape = 0;  // 0 sine, 1 triangle, 2 rising saw, 3 square, 4 sample-and-hold, 5 smoothed random
    float phase = 0.0f;      // 0 <= phase < 1
    float increment = 0.0f;  // cycles per sample
    uint32_t bipolar = 1;    // zero: output mapped to 0..1
    float output = 0.0f;     // the value for the current block
    float smoothed = 0.0f;
    float held = 0.0f;
    uint32_t rng = 0x1234567u;
};

struct PersonaChain {
    static constexpr int kMaxControls = 8;
    static constexpr int kMaxLfos = 8;
    static constexpr int kMaxRoutes = 16;

    std::vector<std::unique_ptr<DspNode>> nodes;
    std::array<int32_t, kMaxControls> controlNode{};
    std::array<int32_t, kMaxControls> controlParam{};
    std::array<float, kMaxControls> controlValue{};
    int32_t controlCount = 0;
    std::array<LfoState, kMaxLfos> lfos{};
    int32_t lfoCount = 0;
    std::array<ChainModRoute, kMaxRoutes> routes{};
    int32_t routeCount = 0;
    bool postChain = false;
};

// Makes one node of a chain; the node factory unless a test gives its own.
using ChainNodeMaker = std::unique_ptr<DspNode> (*)(NodeType type, uint32_t nodeId);

// Fills `out` (expected fresh) from the record; answers whether it holds
// nodes. A type the maker refuses drops the whole chain.
bool buildPersonaChain(const VoicePreset& preset, int sampleRate, PersonaChain& out,
                       ChainNodeMaker makeNode = nullptr);

// Whether a modulation route may drive this parameter: targets that change a
// node's latency or structure are refused.
bool chainRouteTargetAllowed(NodeType type, int32_t param);

// Runs 4 x 8192 zero frames through the nodes so they settle before going live.
void warmUpChainNodes(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate);

// Sum of the present, non-bypassed nodes' latencies.
int32_t chainLatencyOf(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate);

// Mix thread, once per block before the nodes run: evaluates the LFOs, moves
// them on by `frames` and writes every routed parameter. Allocates nothing.
void modulateChain(PersonaChain& chain, int frames) noexcept;

// Mix thread: writes every control value to its parameter.
void applyChainControls(PersonaChain& chain) noexcept;
