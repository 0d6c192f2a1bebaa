// The plugin-list requests (plugins_list, plugins_scan, plugins_unblock,
// plugins_restore), each answered to its sender with one plugins_list message
// or its refusal form.
#include "engine/plugins/worker_launch.h"
#include "engine/base/console_line.h"
#include "engine/server/client_text_bounds.h"
#include "engine/server/message_handlers.h"
#include "engine/server/plugin_list_message.h"
#include "engine/server/wire_fields.h"

namespace {
using nlohmann::json;

std::string dumpStrict(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

void answerUnblock(WireRequest& r, PluginScanState& scan) {
    std::string path, reason;
    // A scan that runs keeps the paths to unblock until it ends.
    if (!readStringField(r.type, r.fields, "path", kMaxPathBytes, path, &reason))
        return reply(r, buildPluginsReply(r.server, reason));
    {
        std::lock_guard<std::mutex> lock(scan.scanMutex);
        if (scan.scanner && !path.empty()) scan.scanner->unblock(path);
        // The running scan installs a scanner of its own at its end: it gets the unblock too.
        if (scan.scanning.load() && !path.empty()) scan.pendingUnblocks.push_back(path);
    }
    reply(r, buildPluginsList(r.server));
}

void answerRestore(WireRequest& r, PluginScanState& scan) {
    std::string state, reason;
    // The list taken is kept and repeated in every plugin list sent to any client.
    if (!readStringField(r.type, r.fields, "state", kMaxKeptListBytes, state, &reason))
        return reply(r, buildPluginsReply(r.server, reason));
    bool taken = true;
    std::vector<std::string> retried;
    {
        std::lock_guard<std::mutex> lock(scan.scanMutex);
        if (scan.scanning.load()) {
            // The scan's end would replace whatever is restored now, so the
            // request is refused rather than answered as if it had worked.
            taken = false;
            reason = "a plugin scan is running and would replace the restored list";
        } else {
            if (!scan.scanner) scan.scanner = makePluginScanner(engineExePath());
            if (!state.empty()) taken = scan.scanner->readKeptList(state, kMaxPathBytes, &reason);
            if (taken) retried = scan.scanner->retriedLines();
        }
    }
    if (!taken) {
        refuseWire(r.type, reason);
        return reply(r, buildPluginsReply(r.server, reason));
    }
    printOutLines(retried);
    reply(r, buildPluginsList(r.server));
}
}  // namespace

std::string buildPluginsList(EngineServer& server) {
    PluginScanState& scan = server.pluginScan;
    json message = {{"type", "plugins_list"},
                    {"scanning", scan.scanning.load()},
                    {"scanned", scan.scanned.load()},
                    {"total", scan.total.load()},
                    {"plugins", json::array()},
                    {"blocked", json::array()},
                    {"searchPaths", pluginSearchPaths()},
                    {"supported", true}};
    std::lock_guard<std::mutex> lock(scan.scanMutex);
    message["reading"] = scan.reading;
    if (scan.scanner) {
        if (!scan.scanning.load()) {
            message["state"] = scan.scanner->keptListJson();
        } else if (scan.saveGeneration != scan.sentGeneration && !scan.savedKeptList.empty()) {
            message["state"] = scan.savedKeptList;
            scan.sentGeneration = scan.saveGeneration;
        }
        json lists = scan.scanner->pluginsJson();
        message["plugins"] = std::move(lists["plugins"]);
        message["blocked"] = std::move(lists["blocked"]);
    }
    return dumpStrict(message);
}

std::string buildPluginsReply(EngineServer& server, const std::string& reason) {
    json message = json::parse(buildPluginsList(server));
    message["ok"] = false;
    message["message"] = "The request was refused: " + reason + ". Nothing changed.";
    return dumpStrict(message);
}

void handlePluginListRequest(WireRequest& r) {
    PluginScanState& scan = r.server.pluginScan;
    if (r.type == "plugins_list") {
        joinPluginScan(scan);
    } else if (r.type == "plugins_scan") {
        startPluginScan(scan);
    } else if (r.type == "plugins_unblock") {
        return answerUnblock(r, scan);
    } else if (r.type == "plugins_restore") {
        return answerRestore(r, scan);
    }
    reply(r, buildPluginsList(r.server));
}
