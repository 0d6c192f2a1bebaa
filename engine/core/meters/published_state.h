#pragma once
// What the mix thread (and the input, send and bus code it runs) publishes for
// other threads: the status and telemetry under statusMutex, the meters under
// meterMutex (the mix thread only try-locks both), and totals and counters the
// level thread loads without a lock. Other threads read it through
// AudioEngine's read side, never by reaching into the mix thread's record.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/core/meters/health_counters.h"
#include "engine/core/meters/engine_meters.h"
#include "engine/core/meters/mix_status.h"
#include "engine/core/meters/node_telemetry_slot.h"
#include "engine/core/routes/route_index.h"

struct PublishedState {
    PublishedState() {
        mixStatus.reserveForBuilding();
        publishedTelemetry.reserve(64);
    }

    std::mutex statusMutex;
    MixStatus mixStatus;
    std::vector<NodeTelemetrySlot> publishedTelemetry;

    std::mutex meterMutex;
    PublishedMeters meters;  // under meterMutex

    std::atomic<uint64_t> passCounter{0};

    // Totals the levels message loads (beside the drift in the hand-over and
    // the open failures on the device side), written by the code that owns each.
    std::atomic<uint32_t> unplacedNodes{0};  // ids a rack adoption found no node for
    // Blocks whose bypass delay was shorter than the node's latency, over every rack node.
    std::atomic<uint64_t> bypassShortBlocks{0};
    // Mix ticks whose audio a channel withheld, by reason: catch-up, empty, short.
    std::array<std::array<std::atomic<uint64_t>, 3>, kEngineChannels> channelWithheldTicks{};

    // Each channel's block and channel count as plugin children are sized
    // from them (0 until the mix thread has set them), and a count that moves
    // whenever a rack or a channel's format changes shape.
    std::array<std::atomic<uint32_t>, kEngineChannels> channelBlockFrames{};
    std::array<std::atomic<uint32_t>, kEngineChannels> channelPluginChannels{};
    std::atomic<uint64_t> rackShapeGeneration{0};

    HealthCounters health;
};
