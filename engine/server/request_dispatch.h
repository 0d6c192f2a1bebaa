#pragma once
// Turns one text frame into a handled request: parse, dispatch by "type" over
// the fixed table, and contain JSON and handler errors so the client stays.
#include <array>
#include <memory>
#include <string>

#include "engine/server/wire_request.h"
#include "platform/win/clock.h"

struct DispatchRow {
    const char* type;
    bool needsEngine;  // without an engine the row is skipped
    void (*handler)(WireRequest&);
};

inline constexpr size_t kInboundTypes = 59;
extern const std::array<DispatchRow, kInboundTypes> kDispatchTable;

// True when the session ends after this request (a "shutdown"). `arrived`
// is the performance counter when the request was read.
bool handleRequestText(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& conn,
                       const std::string& payload, int64_t arrived = qpcNow());

// The same for a frame's text, read only once: a large one gives its pages
// back as it is parsed, before the request is handled, and only its first
// 4 KiB stay readable.
bool handleReceivedText(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& conn,
                        std::string& payload, int64_t arrived = qpcNow());
