#pragma once
// A persona's chain of built-in nodes: a voice applied on the voice build
// worker (applyVoice, the one way a voice becomes a chain), then run once per
// mix block on the mix thread with its user controls, LFOs and routes.
#include <memory>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/voices/applied_voice.h"
#include "engine/voices/voice_preset.h"

struct PersonaChain {
    static constexpr int kMaxControls = int(AppliedVoice::kMaxControls);

    AppliedVoice voice;
    int sampleRate = 48000;
    bool postChain = false;
};

// Makes one node of a chain; the node factory unless a test gives its own.
using ChainNodeMaker = std::unique_ptr<DspNode> (*)(NodeType type, uint32_t nodeId);

// Fills `out` (expected fresh) from the record; answers whether it holds
// nodes. A type the maker refuses drops the whole chain.
bool buildPersonaChain(const VoicePreset& preset, int sampleRate, PersonaChain& out,
                       ChainNodeMaker makeNode = nullptr);

// Runs 4 x 8192 zero frames through the nodes so they settle before going live.
void warmUpChainNodes(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate);

// Sum of the present, non-bypassed nodes' latencies.
int32_t chainLatencyOf(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate);

// Mix thread, once per block before the nodes run: evaluates the LFOs, moves
// them on by `frames` and writes every routed parameter. Allocates nothing.
void modulateChain(PersonaChain& chain, int frames) noexcept;

// Mix thread: writes every control value to its parameter.
void applyChainControls(PersonaChain& chain) noexcept;
