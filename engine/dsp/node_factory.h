#pragma once
// The one place where a node is made from its NodeType number: clients' node
// requests, the voice catalog and the plugin host's segment child all come
// here. Runs on control threads, never on the mix thread.
//
// Adding a node class: give it a case in buildDspNode (node_factory.cpp). The
// factory then sizes its delay ring from maxLatencySamples() and prepares it
// at 48000 Hz, so every node leaves makeDspNode ready to run.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dsp/dsp_node.h"

constexpr int kFactorySampleRate = 48000;
constexpr int kAlignedDryFloats = 16384;     // 8192 stereo frames: the largest chunk
constexpr int kCrossfadeFloats = 1920;       // 960 stereo frames
constexpr int kSegmentSplitRoom = 16384;     // what a child's own block split may add

// A built, sized and prepared node; null for a type the factory does not make
// (42, 44 and above, and types whose classes this build does not contain).
// Throws when memory runs out; nothing is leaked.
std::unique_ptr<DspNode> makeDspNode(NodeType type, uint32_t nodeId);

// Construction only: no buffers, no preparation.
std::unique_ptr<DspNode> buildDspNode(NodeType type, uint32_t nodeId);

// The node that stands in a chain for a run of nodes hosted in one child
// process; null for an empty run.
std::unique_ptr<DspNode> makeSegmentNode(uint32_t nodeId, const std::vector<NodeType>& types);

// Sizes the delay ring, the aligned dry copy and the crossfade buffer from
// maxLatencySamples(); a node without latency gets none.
void allocateLatencyBuffers(DspNode& node);
