#pragma once
// Whether an ASIO output pair's rings can take this pass: the driver plays its
// rings as soon as it switches, so whatever stands in them is added latency.
// Nothing may stand until underruns show the mix cannot keep up. Real-time.
#include <atomic>
#include <cstdint>

#include "engine/core/outputs/output_counters.h"

class AsioEngine;

// The queue an ASIO output tolerates after underruns, and how long it has been calm.
struct AsioOutputStand {
    bool active = false;
    bool seenUnderrun = false;
    uint64_t totalFrames = 0;
    uint64_t lastUnderrunAt = 0;
    uint64_t calmFrames = 0;
    uint32_t windowMax = 0;
    uint32_t lastSecondMax = 0;
    uint32_t windowFrames = 0;
};

// One hardware output's ring check: its stand and the host's underrun counts
// it last saw. What it finds goes to the output's counters.
struct AsioOutputCheck {
    AsioOutputStand stand;
    uint64_t lastUnderrun[2] = {0, 0};
    uint32_t underrunGeneration = 0;
    uint64_t checks = 0;
    uint64_t rearmedChecks = 0;
    uint64_t refusedPasses = 0;
    std::atomic<uint32_t> publishedFill{0};
    std::atomic<uint32_t> publishedDepth{0};
};

// The frames an output may keep queued this pass (0 while no stand is active).
uint32_t asioOutputStandDepth(AsioOutputStand& stand, bool underrun, uint32_t frames, uint32_t block,
                              uint32_t foldFrames) noexcept;
// 0 write; 1 the ring already holds more than depth; 2 no room for frames.
int asioOutputVerdict(uint64_t free0, uint64_t free1, uint64_t capacity, uint32_t frames, uint32_t depth,
                      bool rightMissing) noexcept;
// True when this pass's output must not go into pair's rings. Counts the
// underruns found, the depth allowed and a refusal in `counters`.
bool checkAsioOutputRing(AsioOutputCheck& check, OutputCounterBlock& counters, AsioEngine& host, int32_t pair,
                         uint32_t frames, uint32_t block, uint32_t foldFrames) noexcept;
