// The session-level requests: liveness, capabilities, device refresh, the
// shutdown request and the two watch switches.
#include "engine/base/teardown_log.h"
#include "engine/diagnostics/drop_watch_tick.h"
#include "engine/server/client_conn.h"
#include "engine/base/console_line.h"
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

namespace {
// Each value is 0 when missing or not a whole number; a negative "since_seq" is 0.
void readDropWatchFields(const RequestFields& request, uint64_t& startMs, uint64_t& sinceSeq) {
    const JsonIntegerRead start = request.integer("engine_start_utc_ms", INT64_MIN, INT64_MAX);
    const JsonIntegerRead since = request.integer("since_seq", 1, INT64_MAX);
    startMs = start.inRange ? uint64_t(start.value) : 0;
    sinceSeq = since.inRange ? uint64_t(since.value) : 0;
}
}  // namespace

// The level thread answers with the replay; nothing is sent from here.
void handleDropWatch(WireRequest& r) {
    uint64_t startMs = 0, sinceSeq = 0;
    readDropWatchFields(r.fields, startMs, sinceSeq);
    if (!r.server.streamWatch) return;
    queueDropWatchRequest(*r.server.streamWatch, r.server.dropWatchPending, uint64_t(r.conn->socket), startMs,
                          sinceSeq);
}

void handleNodeTelemetryWatch(WireRequest& r) {
    bool on = false;
    if (!readBoolField(r.type, r.fields, "on", false, on)) return;
    r.conn->telemetryWatch.store(on, std::memory_order_relaxed);
}
