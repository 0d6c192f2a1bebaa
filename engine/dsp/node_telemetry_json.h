#pragma once
// Text form of one published telemetry entry, as watching clients receive it
// inside the levels message: the channel, id and type, then the members of
// the record's node type in their fixed order and digits.
#include <cstdint>
#include <string>

#include "engine/dsp/node_telemetry.h"

// Appends `{"channel":…,"nodeId":…,"type":…,…}` to out. Runs on the server's
// level thread, never on the mix thread.
void appendNodeTelemetryJson(std::string& out, int32_t channel, const NodeTelemetry& record);
