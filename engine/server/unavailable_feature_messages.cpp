// Requests for features this engine does not contain (plugin hosting). None
// is ignored: each prints one refusal line, and those whose sender waits for
// a result get the refusal form of that result.
#include "engine/server/message_handlers.h"
#include "engine/server/wire_fields.h"

namespace {
const nlohmann::json& memberOrNull(const nlohmann::json& request, const char* key) {
    static const nlohmann::json null;
    const auto it = request.find(key);
    return it == request.end() ? null : *it;
}

std::string refusedMessage(const std::string& reason) {
    return "The request was refused: " + reason + ". Nothing changed.";
}
}  // namespace

void handlePluginRequest(WireRequest& r) {
    const std::string reason = "plugin hosting is not part of this engine yet";
    refuseWire(r.type, reason);
    nlohmann::json answer;
    if (r.type == "dsp_set_plugin") {
        answer = {{"type", "dsp_set_plugin_result"},    {"channel", memberOrNull(r.json, "channel")},
                  {"nodeId", memberOrNull(r.json, "nodeId")}, {"path", memberOrNull(r.json, "path")},
                  {"ok", false},                        {"message", refusedMessage(reason)}};
    } else if (r.type == "dsp_plugin_state_get") {
        answer = {{"type", "dsp_plugin_state"}, {"channel", memberOrNull(r.json, "channel")},
                  {"nodeId", memberOrNull(r.json, "nodeId")}, {"ok", false}, {"message", refusedMessage(reason)}};
    } else if (r.type == "dsp_plugin_editor") {
        return;  // answers nothing even when it is refused
    } else {
        // The plugin list's refusal form, saying that plugins are not supported here.
        answer = {{"type", "plugins_list"},
                  {"scanning", false},
                  {"scanned", 0},
                  {"total", 0},
                  {"plugins", nlohmann::json::array()},
                  {"blocked", nlohmann::json::array()},
                  {"searchPaths", nlohmann::json::array()},
                  {"supported", false},
                  {"reading", ""},
                  {"ok", false},
                  {"message", refusedMessage(reason)}};
    }
    reply(r, dumpCompact(answer));
}
