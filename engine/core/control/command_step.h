#pragma once
// The mix thread's command step: take the queue with a try-lock, apply every
// command without a lock, and hand batches that carry rack changes to the
// retire ring so that nothing is freed on the mix thread.
#include <vector>

#include "engine/core/control/engine_command.h"
#include "engine/core/meters/node_telemetry_slot.h"

struct MixRecords;

struct CommandStep {
    CommandStep();  // reserves the batch, the held batch and the telemetry vectors

    std::vector<EngineCommand> batch;
    // A rack batch that the full retire ring could not take yet; handed over
    // before any new commands are taken, so applied commands never return to the queue.
    std::vector<EngineCommand> held;
    std::vector<NodeTelemetrySlot> gathering;
    std::vector<NodeTelemetrySlot> spare;
    bool lockMissed = false;  // the latest step found the engine mutex busy
};

// One step; false when the queue was not taken this pass (mutex busy or a
// batch still waiting for room in the ring). Real-time: allocates nothing.
bool runCommandStep(const MixRecords& records, CommandStep& step, float* block, uint32_t frames) noexcept;
