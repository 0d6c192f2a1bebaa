/*
 * Builds a voice's node chain and serves it while it runs. buildPersonaChain fills the chain and
 * its sample rate, which modulateChain later passes on with each block; warm-up and latency work
 * on a bare node list, so they need no PersonaChain.
 */
#include "engine/persona/persona_chain.h"

#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"

bool buildPersonaChain(const VoicePreset& preset, int sampleRate, PersonaChain& out, ChainNodeMaker makeNode) {
    out.voice = applyVoice(preset, kMaxChainNodes, makeNode ? makeNode : makeDspNode);
    out.sampleRate = sampleRate;
    return !out.voice.nodes.empty();
}

void warmUpChainNodes(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate) {
    std::vector<float> buffer(8192, 0.0f);
    for (int pass = 0; pass < 4; ++pass) runNodeList(nodes, nullptr, buffer.data(), 8192, 1, sampleRate);
}

// Latencies are summed in 64 bits and narrowed only at the end; null and bypassed nodes add
// nothing.
int32_t chainLatencyOf(const std::vector<std::unique_ptr<DspNode>>& nodes, int sampleRate) {
    int64_t total = 0;
    for (const auto& node : nodes)
        if (node && !node->bypassed) total += node->latencySamples(sampleRate);
    return int32_t(total);
}

void applyChainControls(PersonaChain& chain) noexcept {
    AppliedVoice& voice = chain.voice;
    // No index or null check is made here: each control's node must name a present entry of
    // voice.nodes.
    for (const VoiceControl& control : voice.controls)
        voice.nodes[size_t(control.node)]->setParameter(control.param, control.value);
}

void modulateChain(PersonaChain& chain, int frames) noexcept { modulateVoice(chain.voice, frames, chain.sampleRate); }
