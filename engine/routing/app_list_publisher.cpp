// Building the app list on the routing worker: apply queued lassos whose app
// has appeared, describe every app the monitor knows, keep the store's last
// endpoints and seen apps up to date, cache apps_list and broadcast apps_changed.
#include "engine/routing/app_identity.h"
#include "engine/routing/app_routing.h"
#include "engine/routing/audio_policy.h"
#include "engine/routing/endpoint_lookup.h"
#include "engine/routing/stable_key.h"

namespace {

// What appsList answers until the first publishList has stored a real list.
constexpr const char* kStartingList =
    R"({"type":"apps_list","assignmentSupported":false,"assignmentUnavailableReason":"starting","apps":[]})";

// The replace handler swaps invalid UTF-8 for a substitute character. The default handler would
// throw, and one badly encoded name would stop the whole list.
std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json textOrNull(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

}  // namespace

// Works from copies of the app list and the queue, and takes stateMutex only to edit the store, so
// it is not held during the Windows calls. An entry that cannot be applied now stays queued and is
// tried again at the next publish.
void AppRouting::applyQueuedLassos(const std::vector<AppRecord>& snapshot,
                                   const std::map<std::string, std::string>& pending) {
    if (!policyFactory || pending.empty()) return;
    bool applied = false;
    for (const AppRecord& app : snapshot) {
        const auto queued = pending.find(app.identity);
        // Without a session there is no process id to route, so the app has to wait until one
        // appears.
        if (!app.present || app.sessions.empty() || queued == pending.end()) continue;
        bool isRender = false;
        const std::string policyId = endpointStringProperty(deviceEnumerator, queued->second, &isRender);
        // The endpoint may be unplugged, or it may be a recording device; neither can take the
        // app's sound.
        if (policyId.empty() || !isRender) continue;
        if (FAILED(applyAppEndpoint(routingProcessOf(app), utf8ToWide(policyId), false, app.identity))) continue;
        std::lock_guard<std::mutex> lock(stateMutex);
        // Both edits happen under one lock, so no reader finds the app neither queued nor
        // assigned.
        store.pending.erase(app.identity);
        store.assigned.insert(app.identity);
        applied = true;
    }
    // One save and one push cover the whole pass, however many apps were applied.
    if (!applied) return;
    saveStore();
    pushKnownApps();
}

// Describes one endpoint for an app's row. An endpoint that is not active keeps its id but gets an
// empty name and "stale", so a client can still show that a route exists.
nlohmann::json AppRouting::assignmentObject(const std::string& endpointId,
                                            const std::map<int32_t, std::string>& channels,
                                            const std::set<std::string>& assigned, const std::string& identity) {
    const bool active = isActiveRenderEndpoint(deviceEnumerator, endpointId);
    nlohmann::json channel;
    for (const auto& [number, input] : channels) {
        // Endpoint ids are compared without regard to case. The map is ordered by channel number,
        // so if two channels share an endpoint the lowest number wins; without a match the channel
        // stays null.
        if (toLowerAscii(input) == toLowerAscii(endpointId)) {
            channel = number;
            break;
        }
    }
    return {{"endpointId", endpointId},
            {"endpointName", active ? endpointFriendlyName(deviceEnumerator, endpointId) : std::string()},
            {"setByVocari", assigned.count(identity) != 0},
            {"stale", !active},
            {"channel", channel}};
}

// Builds one row and, on the way, brings the store's memory of the app up to date. storeChanged
// and newIdentity are only ever set to true here, so the caller can pass the same two flags for
// all apps and save once at the end.
nlohmann::json AppRouting::appEntry(const AppRecord& app, const std::map<int32_t, std::string>& channels,
                                    const std::set<std::string>& assigned, bool& storeChanged, bool& newIdentity) {
    const std::string key = stableKeyOfPath(app.identity);
    bool removed = false;
    std::string userName;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        removed = store.removed.count(key) != 0;
        const auto it = store.names.find(key);
        if (it != store.names.end()) userName = it->second;
    }
    nlohmann::json pids = nlohmann::json::array();
    nlohmann::json sessionEndpoints = nlohmann::json::array();
    std::set<uint32_t> pidsSeen;
    std::set<std::string> endpointsSeen;
    std::string current;
    for (const AppSession& session : app.sessions) {
        // The set drops repeats while the array keeps the order of the sessions: pids 8, 5, 8 are
        // listed as 8, 5.
        if (pidsSeen.insert(session.pid).second) pids.push_back(session.pid);
        if (!session.endpointId.empty() && endpointsSeen.insert(toLowerAscii(session.endpointId)).second)
            sessionEndpoints.push_back(session.endpointId);
        // State 1 is active, so the first session that is active and has an endpoint decides where
        // the app is heard now.
        if (current.empty() && session.state == 1) current = session.endpointId;
    }
    nlohmann::json pendingEndpoint;
    {
        // Read from the store and not from the copy made before the queue was applied, so a lasso
        // applied in this pass no longer shows as pending.
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = store.pending.find(app.identity);
        if (it != store.pending.end()) pendingEndpoint = it->second;
    }
    nlohmann::json assignment;
    // System sounds are never routed, and an app without sessions has no process to ask about.
    const bool routable = policyFactory && !app.isSystemSounds && !pidsSeen.empty();
    if (routable) {
        const uint32_t pid = routingProcessOf(app);
        const std::string console = getAppEndpoint(policyFactory, pid, 0);
        // The second endpoint is passed as a function, so it is read only if the callee asks for
        // it.
        moveBrowserCallsOnce(policyFactory, browsersChecked, app.identity, assigned.count(app.identity) != 0, pid,
                             console, [this, pid] { return getAppEndpoint(policyFactory, pid, 2); });
        if (!console.empty()) assignment = assignmentObject(mmDeviceIdPart(console), channels, assigned, app.identity);
    }
    // Only an app that is present may change the remembered endpoint. An absent one reads as
    // unrouted, and erasing on that ground would lose the value the fallback below depends on.
    if (app.present && routable) {
        const std::string endpoint = assignment.is_object() ? assignment["endpointId"].get<std::string>() : "";
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = store.lastEndpoint.find(app.identity);
        // Writing only on a difference keeps storeChanged false in a pass where nothing moved,
        // which avoids a save on each publish.
        if (!endpoint.empty() && (it == store.lastEndpoint.end() || it->second != endpoint)) {
            store.lastEndpoint[app.identity] = endpoint;
            storeChanged = true;
        } else if (endpoint.empty() && it != store.lastEndpoint.end()) {
            store.lastEndpoint.erase(it);
            storeChanged = true;
        }
    }
    if (app.present) {
        // An absent app with no readable route is shown with its last known endpoint instead.
        if (noteSeen(app, false)) storeChanged = true;
    } else if (assignment.is_null()) {
        std::string last;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            const auto it = store.lastEndpoint.find(app.identity);
            if (it != store.lastEndpoint.end()) last = it->second;
        }
        if (!last.empty()) assignment = assignmentObject(last, channels, assigned, app.identity);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The insert succeeds once per identity, so an app counts as new only the first time this
        // object lists it.
        if (announcedIdentities.insert(app.identity).second) newIdentity = true;
    }
    return {{"identity", app.identity},
            {"displayName", userName.empty() ? app.displayName : userName},
            {"stableKey", key},
            {"removed", removed},
            {"userNamed", !userName.empty()},
            {"derivedName", app.displayName},
            {"isPackaged", app.isPackaged},
            {"isSystemSounds", app.isSystemSounds},
            {"playing", app.playing},
            {"present", app.present},
            {"pids", pids},
            {"sessionEndpointIds", sessionEndpoints},
            {"currentEndpointId", textOrNull(current)},
            {"currentEndpointName",
             current.empty() ? nlohmann::json() : nlohmann::json(endpointFriendlyName(deviceEnumerator, current))},
            {"pendingEndpointId", pendingEndpoint},
            {"assignment", assignment},
            {"iconPngBase64", textOrNull(app.iconPngBase64)}};
}

// Runs in a fixed order: copy the shared state, apply queued lassos, describe the apps, save if
// needed, store both texts, announce. Lassos come first so that the endpoints read for the rows
// already include them.
void AppRouting::publishList() {
    const std::vector<AppRecord> snapshot = sessionMonitor->snapshot();
    std::map<int32_t, std::string> channels;
    std::set<std::string> assigned;
    std::map<std::string, std::string> pending;
    {
        // The lock ends with this block because the steps below take stateMutex themselves, and a
        // std::mutex locked twice by one thread would deadlock.
        std::lock_guard<std::mutex> lock(stateMutex);
        channels = inputs;
        assigned = store.assigned;
        pending = store.pending;
    }
    applyQueuedLassos(snapshot, pending);
    bool storeChanged = false;
    bool newIdentities = false;
    nlohmann::json apps = nlohmann::json::array();
    for (const AppRecord& app : snapshot) apps.push_back(appEntry(app, channels, assigned, storeChanged, newIdentities));
    if (storeChanged) {
        saveStore();
        pushKnownApps();
    }
    const bool supported = policyFactory != nullptr;
    const nlohmann::json list = {{"type", "apps_list"},
                                 {"assignmentSupported", supported},
                                 {"assignmentUnavailableReason", textOrNull(unavailableMessage)},
                                 {"apps", apps}};
    nlohmann::json changedApps = apps;
    // The broadcast carries the same rows without their icons; a client finds those in apps_list.
    for (nlohmann::json& entry : changedApps) entry.erase("iconPngBase64");
    const nlohmann::json changed = {
        {"type", "apps_changed"}, {"newIdentities", newIdentities}, {"assignmentSupported", supported}, {"apps", changedApps}};
    std::string changedText;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        appsListText = dumpJson(list);
        appsChangedText = dumpJson(changed);
        changedText = appsChangedText;
    }
    // Called with no lock held and with its own copy of the text, so the receiver may call
    // appsList from inside the callback.
    announceChange(changedText);
}

// Serves the cached text, so a caller does not wait for the worker to build a list.
std::string AppRouting::appsList() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return appsListText.empty() ? std::string(kStartingList) : appsListText;
}

// The snapshot is taken before the lock, so stateMutex is not held while the monitor is asked. An
// app that is both in the snapshot and in the store appears twice.
std::vector<std::string> AppRouting::listedIdentities() const {
    std::vector<std::string> identities;
    for (const AppRecord& app : sessionMonitor->snapshot()) identities.push_back(app.identity);
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const auto& [identity, seen] : store.seen) identities.push_back(identity);
    return identities;
}
