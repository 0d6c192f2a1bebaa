#pragma once
// Running a node inside a chain: blocks cut to the node's largest block,
// bypass and lock that keep the node's timing, holds and refusals that pass
// the aligned dry signal, the output scrub and cached telemetry. Everything
// here except requestNodeLock runs on the thread that owns the node (the mix
// thread or the plugin child's audio thread) and allocates nothing.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dsp/dsp_node.h"

// The engine's single entry point for running one block through one node.
void runDspNode(DspNode& node, float* interleaved, int frames, int channels, int sampleRate);

// One chunk of at most the node's largest block, on a node with a ring.
void runDspNodeChunk(DspNode& node, float* interleaved, int frames, int channels, int sampleRate, bool refused);

// The lock state machine, once per chunk before anything else of the chunk.
void advanceLockSwitch(LockSwitch& state, const float* interleaved, int frames, int channels, int latency);

// Blends the start of a lock switch into the chunk's output.
void crossfadeNodeOutput(LockSwitch& state, float* interleaved, int frames, int channels);

// Zeroes every sample above 1e6 in magnitude, infinite or NaN, and counts them
// in node.scrubbedSamples.
void sanitizeNodeOutput(DspNode& node, float* samples, int count);

// The telemetry to publish: live while the node runs, the last live snapshot
// while it is bypassed or locked.
bool readNodeTelemetry(DspNode& node, NodeTelemetry& out);

// Runs a chain in order, skipping null entries and `skip`; the chain's input
// is scrubbed and counted on the first node that runs.
void runNodeList(DspNode* const* nodes, size_t count, const DspNode* skip, float* interleaved, int frames,
                 int channels, int sampleRate);
void runNodeList(const std::vector<std::unique_ptr<DspNode>>& nodes, const DspNode* skip, float* interleaved,
                 int frames, int channels, int sampleRate);

// A lock request from the engine (a node added with a lock flag, or a client's
// change). A node that has never run switches at once.
void requestNodeLock(DspNode& node, bool lock);
