#pragma once
// The mix thread's node telemetry step: every rack node's record, and the
// records a node hosting a run hands back, gathered into reserved slots and
// handed to the level thread by a buffer swap under a try-lock. It also totals
// the nodes' bypass-delay faults for the level thread's warning.
#include <vector>

#include "engine/core/meters/node_telemetry_slot.h"

struct MixRecords;

// Real-time: appends only within the vectors' capacity (what does not fit is
// counted in telemetry_drops), publishes by swapping buffers, never waits.
// `gathering` and `spare` are the command step's two telemetry vectors.
void publishNodeTelemetry(const MixRecords& records, std::vector<NodeTelemetrySlot>& gathering,
                          std::vector<NodeTelemetrySlot>& spare) noexcept;
