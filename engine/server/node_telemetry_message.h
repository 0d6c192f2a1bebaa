#pragma once
// The node telemetry step of a level tick: the `levels` text is closed once
// with the "node_telemetry" array and sent to the clients that watch it, then
// cut back and closed without it for every other client. Level thread only.
#include <string>
#include <vector>

#include "engine/core/meters/node_telemetry_slot.h"
#include "engine/server/engine_server.h"

// Appends one `{"channel":…,"nodeId":…,"type":…,…}` object for the entry.
void appendNodeTelemetryObject(std::string& text, const NodeTelemetrySlot& entry);

// `levels` is open after its last member. Copies the engine's telemetry into
// `telemetry` when a client watches or the drop watch needs it (left empty
// otherwise), and queues the two forms of the text, watchers first, each
// group in the order of `clients`. Leaves `levels` in its short form.
void appendNodeTelemetry(EngineServer& server, const EngineServer::ClientList& clients, std::string& levels,
                         std::vector<NodeTelemetrySlot>& telemetry);
