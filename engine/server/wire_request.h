#pragma once
// One parsed inbound request as a handler sees it, and what every handler may
// do with it: reply to its sender, or broadcast an accepted change to all. The
// handler reads the request only through its fields' bounded reads.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/server/engine_server.h"
#include "engine/server/request_fields.h"

struct WireRequest {
    EngineServer& server;
    const std::shared_ptr<EngineServer::ClientConn>& conn;
    const RequestFields& fields;
    const std::string& type;
    bool endSession = false;  // set by "shutdown"
};

// Compact, keys in byte order, non-ASCII as UTF-8; text that is not UTF-8 is
// replaced rather than failing the whole message.
std::string dumpCompact(const nlohmann::json& value);

// Queues a text to the sender only.
void reply(WireRequest& request, std::string text);

// Marks the mixer dirty and sends {"type":"state_changed","change":<change>}
// to every client, the sender included.
void broadcastChange(EngineServer& server, const nlohmann::json& change);
