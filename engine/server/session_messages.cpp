// The session-level requests: liveness, capabilities, device refresh, the
// shutdown request and the two watch switches.
#include "engine/app/teardown_log.h"
#include "engine/server/client_conn.h"
#include "engine/server/console_line.h"
#include "engine/server/message_handlers.h"
#include "engine/server/wire_fields.h"
#include "engine/server/ws_frames.h"

void handlePing(WireRequest& r) { reply(r, R"({"type":"pong"})"); }

void handleCapabilitiesRequest(WireRequest& r) { reply(r, r.server.buildCapabilities()); }

// Signals the device-change monitor as a device change would; the new list
// then arrives through the device-list broadcast.
void handleRefreshDevices(WireRequest& r) {
    if (r.server.rescanHook) r.server.rescanHook();
}

// Acknowledge, raise the flag main polls, and give the acknowledgement its
// chance to leave before the session ends.
void handleShutdown(WireRequest& r) {
    EngineServer& server = r.server;
    printOutLine("[vocari-engine] shutdown message received");
    if (server.teardownLog) server.teardownLog->begin("the shell asked");
    std::string ack = R"({"type":"ack","message":"shutting down"})";
    const uint64_t seq = EngineServer::ClientConn::enqueue(server, *r.conn, kOpText, ack);
    server.shutdownRequested.exchange(true);
    server.waitForSent(*r.conn, seq);
    r.endSession = true;
}

// The drop watch answers from the level thread. Its state belongs to the
// diagnostics subsystem, which is not part of this engine yet: the request is
// read, and without that state queuing it does nothing, so no replay follows.
void handleDropWatch(WireRequest& r) {
    const JsonIntegerRead start = readJsonInteger(r.json, "engine_start_utc_ms");
    const JsonIntegerRead since = readJsonInteger(r.json, "since_seq");
    (void)start;
    (void)since;
}

void handleNodeTelemetryWatch(WireRequest& r) {
    bool on = false;
    if (!readBoolField(r.type, r.json, "on", false, on)) return;
    r.conn->telemetryWatch.store(on, std::memory_order_relaxed);
}
