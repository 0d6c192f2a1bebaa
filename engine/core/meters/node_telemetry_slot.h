#pragma once
// One gathered node telemetry record with the channel whose rack produced it.
#include <cstdint>

#include "engine/dsp/node_telemetry.h"

struct NodeTelemetrySlot {
    uint32_t channel = 0;
    NodeTelemetry telemetry;
};
