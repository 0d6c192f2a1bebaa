/*
 * Takes one request text from parse to handler and keeps its errors from ending the session. Both
 * entry points pass serveRequest a parse function; it refuses a request that came out too deep or
 * too large, wraps the rest in a RequestFields view and a WireRequest, and lets dispatch walk
 * kDispatchTable for the row of that type. Handlers answer one client through reply, or tell every
 * client of a change through broadcastChange. The parsed document lives on serveRequest's stack,
 * so the view and the type reference are valid only until the handler returns.
 */
#include "engine/server/request_dispatch.h"

#include <exception>

#include "engine/server/client_conn.h"
#include "engine/base/console_line.h"
#include "engine/server/message_handlers.h"
#include "engine/server/request_json.h"
#include "engine/server/wire_fields.h"

// kInboundTypes changes together with the rows: one row too many does not compile, while one too
// few leaves a last row with a null type and handler for dispatch to trip over. Types may share a
// handler, which can tell them apart by the request's type.
const std::array<DispatchRow, kInboundTypes> kDispatchTable{{
    {"ping", false, handlePing},
    {"capabilities", false, handleCapabilitiesRequest},
    {"state_snapshot", true, handleStateSnapshot},
    {"apps_list", false, handleAppsList},
    {"apps_assign", false, handleAppsImmediate},
    {"apps_unassign", false, handleAppsImmediate},
    {"dsp_set_plugin", true, handleDspSetPlugin},
    {"dsp_plugin_state_get", false, handleDspPluginStateGet},
    {"dsp_plugin_editor", true, handleDspPluginEditor},
    {"plugins_list", false, handlePluginListRequest},
    {"refresh_devices", false, handleRefreshDevices},
    {"plugins_scan", false, handlePluginListRequest},
    {"plugins_unblock", false, handlePluginListRequest},
    {"plugins_restore", false, handlePluginListRequest},
    {"apps_pick_list", false, handleAppsDeferred},
    {"apps_recorded_list", false, handleAppsDeferred},
    {"apps_remember", false, handleAppsDeferred},
    {"apps_forget", false, handleAppsImmediate},
    {"apps_restore", false, handleAppsImmediate},
    {"apps_set_name", false, handleAppsImmediate},
    {"apps_pick", false, handleAppsImmediate},
    {"shutdown", false, handleShutdown},
    {"set_input", true, handleSetInput},
    {"set_output", true, handleSetOutput},
    {"set_route", true, handleSetRoute},
    {"set_route_gain", true, handleSetRouteGain},
    {"set_volume", true, handleSetVolume},
    {"set_channel_offset", true, handleSetChannelOffset},
    {"set_channel_align", true, handleSetChannelAlign},
    {"set_bus_align", true, handleSetBusAlign},
    {"set_output_volume", true, handleSetOutputVolume},
    {"set_voice_channels", true, handleSetVoiceChannels},
    {"reset_loudness", true, handleResetLoudness},
    {"set_mute", true, handleSetMute},
    {"mute_cue", true, handleMuteCue},
    {"set_input_mono", true, handleSetInputMono},
    {"set_mute_output", true, handleSetMuteOutput},
    {"set_solo", true, handleSetSolo},
    {"dsp_add_node", true, handleDspAddNode},
    {"dsp_remove_node", true, handleDspRemoveNode},
    {"dsp_reorder_node", true, handleDspReorderNode},
    {"dsp_set_param", true, handleDspSetParam},
    {"persona_enable", true, handlePersonaEnable},
    {"app_publish", false, handleCompanionRequest},
    {"persona_request", false, handleCompanionRequest},
    {"persona_request_result", false, handleCompanionRequest},
    {"persona_prewarm", true, handlePersonaPrewarm},
    {"persona_disable", true, handlePersonaDisable},
    {"persona_set_index_rate", true, handlePersonaSetIndexRate},
    {"persona_set_pitch", true, handlePersonaSetPitch},
    {"persona_set_dsp_param", true, handlePersonaSetDspParam},
    {"dsp_add_band", true, handleDspAddBand},
    {"dsp_remove_band", true, handleDspRemoveBand},
    {"dsp_set_band_param", true, handleDspSetBandParam},
    {"dsp_set_band_enabled", true, handleDspSetBandEnabled},
    {"dsp_bypass_node", true, handleDspBypassNode},
    {"dsp_set_monitor_mode", true, handleDspSetMonitorMode},
    {"drop_watch", false, handleDropWatch},
    {"node_telemetry_watch", false, handleNodeTelemetryWatch},
}};

// Indent -1 writes a single line. The replace handler puts U+FFFD where a text is not valid UTF-8;
// the library's default would throw instead, and serveRequest also calls this inside a catch
// block, from which a throw would escape.
std::string dumpCompact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reply(WireRequest& request, std::string text) { request.server.send(*request.conn, text); }

void broadcastChange(EngineServer& server, const nlohmann::json& change) {
    // Relaxed order suffices for a bare flag: a thread that sees it true may not conclude from it
    // that other writes are visible.
    server.mixerDirty.store(true, std::memory_order_relaxed);
    // The change is spliced in as finished JSON, so it must not be quoted again:
    // {"type":"set_mute"} goes out as {"type":"state_changed","change":{"type":"set_mute"}}.
    server.broadcast("{\"type\":\"state_changed\",\"change\":" + dumpCompact(change) + "}");
}

namespace {
// The request's "type" where the request holds it: a client may send megabytes
// of it, and a type longer than any in the table is only ever echoed, cut.
// Throws the library's error, as reading it as a text would, for a request
// that is not an object or a "type" that is not a text.
const std::string& requestType(const nlohmann::json& json) {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string kNoType;
    if (json.is_object()) {
        const auto type = json.find("type");
        // An object without a type yields the empty text, which matches no row and ends as an
        // unknown type.
        if (type == json.end()) return kNoType;
        if (type->is_string()) return type->get_ref<const std::string&>();
    }
    (void)json.value("type", std::string());
    // Never reached: the value() call above throws for a non-object and for a type of another
    // kind.
    return kNoType;
}

bool dispatch(WireRequest& request) {
    const bool hasEngine = request.server.control != nullptr;
    for (const DispatchRow& row : kDispatchTable) {
        // Without an engine a row that needs one is passed over as if absent, so "set_mute" then
        // ends in the unknown-type line while "ping" still runs.
        if (row.needsEngine && !hasEngine) continue;
        if (request.type == row.type) {
            row.handler(request);
            return true;
        }
    }
    return false;
}

// A request refused before any handler read it, as refuseWire words it.
void refuseUnread(const RequestJson& parsed, const std::string& reason) {
    printOutLine("[wire] REFUSED " + refusalLabel(parsed) + ": " + reason + "; nothing changed");
}

// `parse` reads `payload`; the error line quotes no more than its head.
template <class Parse>
bool serveRequest(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& conn,
                  const std::string& payload, int64_t arrived, Parse&& parse) {
    // The parse runs inside the try, so its errors are contained too. JSON exceptions derive from
    // std::exception and therefore need the first catch; they are only logged, whereas other
    // exceptions are also answered with an "error" message.
    try {
        const RequestJson parsed = parse();
        const nlohmann::json& json = parsed.json;
        if (parsed.tooDeep) {
            refuseUnread(parsed, "it nests deeper than " + std::to_string(kMaxRequestNesting) + " levels");
            return false;
        }
        // Past the count, values were left out, and a handler would act on half a request. In
        // {"type":"ping","a":[...]} the two names, the text and the array count as 4, so 99,996
        // plain elements fit and the next one sets tooLarge.
        if (parsed.tooLarge) {
            refuseUnread(parsed, "it holds more than " + std::to_string(kMaxRequestValues) + " values");
            return false;
        }
        const std::string& type = requestType(json);
        // The view and the request point into parsed.json and type, so these must be declared
        // first and stay unchanged while the handler runs.
        const RequestFields fields(json, type);
        WireRequest request{server, conn, fields, type, arrived};
        if (!dispatch(request)) printOutLine("[vocari-engine] unknown message type: " + echoed(type));
        return request.endSession;
    } catch (const nlohmann::json::exception& e) {
        // The library quotes the offending token, which may be megabytes of digits.
        printErrLine("[vocari-engine] JSON parse error: " + echoed(e.what()));
    } catch (const std::exception& e) {
        // The quote stays within the first 4 KiB, the part of a large received text that is still
        // readable after its parse.
        printErrLine("[vocari-engine] ERROR handling '" + echoed(payload.substr(0, 120)) + "': " + echoed(e.what()));
        nlohmann::json error = {{"type", "error"}, {"message", e.what()}};
        std::string text = dumpCompact(error);
        server.send(*conn, text);
    }
    return false;
}
}  // namespace

bool handleRequestText(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& conn,
                       const std::string& payload, int64_t arrived) {
    // Capturing by reference is sound because serveRequest calls the lambda before it returns.
    return serveRequest(server, conn, payload, arrived, [&] { return parseRequestJson(payload); });
}

bool handleReceivedText(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& conn,
                        std::string& payload, int64_t arrived) {
    return serveRequest(server, conn, payload, arrived, [&] { return parseReceivedRequest(payload); });
}
