#pragma once
// The engine's cumulative counters read by the 60-second health report, and
// the store of published event logs. Counters are added here by the issues
// that build their writers, each as a MirroredCounter named after its key.
#include <memory>

#include "engine/core/event_snapshot.h"
#include "engine/core/mirrored_counter.h"

struct HealthCounters {
    HealthCounters() : events(std::make_unique<EngineEventStore>()) {}

    std::unique_ptr<EngineEventStore> events;  // every snapshot zeroed
};
