#pragma once
// The plugin host's console lines. The host prints them from client, driver,
// reconcile and level threads at once, so each leaves in one write: a line
// written piece by piece took in pieces of other threads' lines.
#include <cstdint>

// Once per run, when its child has loaded: what the plugin claims, the block
// it was prepared for and the latency the engine counts.
void printPluginLatency(uint32_t nodeId, bool wholeRun, int claimedSamples, uint32_t preparedFrames,
                        int reportedSamples);
void printPluginStateHeld(uint32_t nodeId, uint64_t bytes);
void printPluginStateRestored(uint32_t nodeId, uint64_t bytes, bool ok);
void printPluginStateChanged(uint32_t nodeId, uint64_t bytes);

// A block size and channel count, as the re-prepare lines give them ("480x2").
struct PreparedSize {
    int32_t block = 0;
    int32_t channels = 0;
};

// The run a re-prepare line speaks of: its first node, whether it hosts more
// than one node, whether its nodes share one child's segment, and its channel.
struct PreparedRun {
    uint32_t firstNode = 0;
    bool isRun = false;
    bool isSegment = false;
    uint32_t channel = 0;
};

// The run's child took the channel's new size.
void printRunReprepared(const PreparedRun& run, PreparedSize from, PreparedSize to);
// The run's child refused the new size as a whole and keeps the old one.
void printRunNotReprepared(const PreparedRun& run, PreparedSize to, PreparedSize still);
// One node of the run could not take the new size and passes dry.
void printNodeNotReprepared(const PreparedRun& run, uint32_t nodeId, PreparedSize to);
// One node that passed dry took the new size and plays again.
void printNodeReprepared(const PreparedRun& run, uint32_t nodeId, PreparedSize to);
// One node could not be prepared when its child loaded and passes dry.
void printNodeUnpreparedAtLoad(const PreparedRun& run, uint32_t nodeId, PreparedSize at);
