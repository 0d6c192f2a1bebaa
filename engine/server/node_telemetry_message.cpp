/*
 * Sends one levels message in two forms from a single string, so the text before the telemetry is
 * built once. The watch flags are read first, then the telemetry is copied, and the long form goes
 * out before the string is cut back to the short one.
 */
#include "engine/server/node_telemetry_message.h"

#include "engine/core/audio_engine.h"
#include "engine/dsp/node_telemetry_json.h"
#include "engine/server/client_conn.h"

void appendNodeTelemetryObject(std::string& text, const NodeTelemetrySlot& entry) {
    appendNodeTelemetryJson(text, int32_t(entry.channel), entry.telemetry);
}

void appendNodeTelemetry(EngineServer& server, const EngineServer::ClientList& clients, std::string& levels,
                         std::vector<NodeTelemetrySlot>& telemetry) {
    std::vector<bool> watching(clients.size(), false);
    bool anyWatcher = false;
    for (size_t i = 0; i < clients.size(); ++i) {
        // Each flag is read once and kept: if a client changed it between the two send loops, it
        // could get both forms or neither.
        watching[i] = clients[i]->telemetryWatch.load(std::memory_order_relaxed);
        anyWatcher = anyWatcher || watching[i];
    }
    const bool forDropWatch = server.dropWatchPending.load(std::memory_order_relaxed) && server.streamWatch;
    telemetry.clear();
    if ((anyWatcher || forDropWatch) && server.engine) server.engine->copyNodeTelemetry(telemetry);

    // Marks where the shared text ends, so that the resize below removes the array and its closing
    // brace together.
    const size_t shortLength = levels.size();
    levels += ",\"node_telemetry\":[";
    if (anyWatcher) {
        for (size_t i = 0; i < telemetry.size(); ++i) {
            if (i) levels += ',';
            appendNodeTelemetryObject(levels, telemetry[i]);
        }
    }
    levels += "]}";
    for (size_t i = 0; i < clients.size(); ++i)
        if (watching[i]) sendMeter(server, *clients[i], MeterFrame::levels, levels);

    levels.resize(shortLength);
    levels += '}';
    for (size_t i = 0; i < clients.size(); ++i)
        if (!watching[i]) sendMeter(server, *clients[i], MeterFrame::levels, levels);
}
