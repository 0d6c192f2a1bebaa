#pragma once
// Turns a voice's records into a working chain: nodes through the factory
// with ids 1..n, their parameters and EQ bands, then the controls, LFOs and
// routes within their limits. Runs on control threads.
#include <cstddef>

#include "engine/voices/applied_voice.h"

// The most nodes one chain may hold: the capacity the engine reserves for a
// channel's rack, so a chain description asking for more cannot make the
// engine allocate without bound. Nodes beyond it are left out and are
// counted in AppliedVoice::droppedNodes.
constexpr size_t kMaxChainNodes = 32;

// Makes one node of the chain; applyVoice uses the node factory.
using VoiceNodeMaker = std::unique_ptr<DspNode> (*)(NodeType type, uint32_t nodeId);

AppliedVoice applyVoice(const VoicePreset& voice, size_t maxNodes = kMaxChainNodes);
AppliedVoice applyVoice(const VoicePreset& voice, size_t maxNodes, VoiceNodeMaker makeNode);

// Whether a route may drive this parameter: parameters that change a node's
// latency or structure are never modulated.
bool routeTargetAllowed(NodeType type, int32_t param);

// Sets a control's value and writes it to its parameter. A non-finite value
// is refused and an index outside the kept controls ignored (both false).
bool setVoiceControl(AppliedVoice& voice, int index, float value);

// Once per audio block: evaluates every LFO, advances it by the block's
// length and writes each routed parameter. Real-time: allocates nothing.
void modulateVoice(AppliedVoice& voice, int frames, int sampleRate) noexcept;
