// Requests for features this engine does not contain (the plugin list and
// scanner). None is ignored: each prints one refusal line, and the plugin
// list requests get the refusal form of the list.
#include "engine/server/message_handlers.h"
#include "engine/server/wire_fields.h"

namespace {
std::string refusedMessage(const std::string& reason) {
    return "The request was refused: " + reason + ". Nothing changed.";
}
}  // namespace

void handlePluginRequest(WireRequest& r) {
    const std::string reason = "plugin hosting is not part of this engine yet";
    refuseWire(r.type, reason);
    // The plugin list's refusal form, saying that plugins are not supported here.
    const nlohmann::json answer = {{"type", "plugins_list"},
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
    reply(r, dumpCompact(answer));
}
