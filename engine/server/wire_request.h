#pragma once
// One parsed inbound request as a handler sees it, and what every handler may
// do with it: reply to its sender, or broadcast an accepted change to all. The
// handler reads the request only through its fields' bounded reads: the parsed
// document stays with the dispatcher, which made the view. A request is handled
// where it is dispatched: it is neither copied nor moved, and work deferred past
// its handler takes only values (deferred_value.h).
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "engine/server/engine_server.h"
#include "engine/server/request_fields.h"

class WireRequest {
public:
    WireRequest(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& conn,
                const RequestFields& fields, const std::string& type, int64_t arrived)
        : server(server), conn(conn), fields(fields), type(type), arrived(arrived) {}
    WireRequest(const WireRequest&) = delete;
    WireRequest& operator=(const WireRequest&) = delete;

    EngineServer& server;
    const std::shared_ptr<EngineServer::ClientConn>& conn;
    const RequestFields& fields;
    const std::string& type;
    // The performance counter when the request was read: a rack edit's
    // bound counts from then, however long the request waited for a lock.
    const int64_t arrived;
    bool endSession = false;  // set by "shutdown"
};

static_assert(!std::is_copy_constructible_v<WireRequest> && !std::is_move_constructible_v<WireRequest>);
static_assert(!std::is_copy_constructible_v<RequestFields> && !std::is_move_constructible_v<RequestFields>);

// Compact, keys in byte order, non-ASCII as UTF-8; text that is not UTF-8 is
// replaced rather than failing the whole message.
std::string dumpCompact(const nlohmann::json& value);

// Queues a text to the sender only.
void reply(WireRequest& request, std::string text);

// Marks the mixer dirty and sends {"type":"state_changed","change":<change>}
// to every client, the sender included.
void broadcastChange(EngineServer& server, const nlohmann::json& change);
