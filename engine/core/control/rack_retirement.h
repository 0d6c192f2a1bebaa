#pragma once
// What the mix thread hands back to control threads instead of freeing it:
// the racks a rebuild replaced and the command batches that carried nodes.
// The mix thread hands without a lock; AudioEngine::drainRetired frees them
// under retireMutex on the level thread or at shutdown.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/base/retire_ring.h"
#include "engine/core/control/dsp_node_ptr.h"
#include "engine/core/control/engine_command.h"

struct RackRetirement {
    RetireRing<std::vector<DspNodePtr>> nodeRetireRing;
    RetireRing<std::vector<EngineCommand>> commandRetireRing;
    std::mutex retireMutex;
};
