#pragma once
// What a hosted node last saw of its link's running counters, so that the
// engine's statistics get growth, never totals, and a replaced link counts
// from its own values.
#include <cstdint>

#include "engine/dsp/host_counters.h"

class PluginProcessLink;

struct HostCounterSnapshot {
    uint64_t offeredBlocks = 0;
    uint64_t servedBlocks = 0;
    uint64_t missedBlocks = 0;
    uint64_t refusedBlocks = 0;
    uint64_t dryBlocks = 0;
    uint64_t ringDropped = 0;
    uint64_t blocksWithoutHost = 0;
    uint64_t unexpectedExits = 0;
    uint64_t childShortDelay = 0;
    uint64_t childScrubbed = 0;
    uint64_t childDryBlocks = 0;
    uint64_t discardedSamples = 0;
    uint64_t layoutRefusedBlocks = 0;
    uint8_t seeded = 0;
};

// Copies the link's current counters in (blocksWithoutHost is the node's own
// and stays) and marks the snapshot seeded.
void seedHostCounterSnapshot(const PluginProcessLink& link, HostCounterSnapshot& snap);

// Adds the growth of the link's counters since the last call to the engine's
// statistics; returns the growth of served blocks.
uint64_t collectLinkCounters(const PluginProcessLink* link, uint64_t blocksWithoutHost, HostCounterSnapshot& snap,
                             HostCounters& stats);
