// The two ways to list an application before it plays: pick it among the
// apps with windows open now, or among those Windows has audio settings for.
#include "engine/routing/app_routing.h"
#include "engine/routing/audio_policy.h"
#include "engine/routing/recorded_apps.h"
#include "engine/routing/running_apps.h"
#include "engine/routing/stable_key.h"

namespace {

constexpr const char* kAdministratorNote =
    "Apps running as administrator cannot be listed. Play a sound from one once and it appears on its own.";
// Both words are non-empty, which leaves the empty string free to mean that the worker gave no
// result.
constexpr const char* kRememberSaved = "saved";
constexpr const char* kRememberUnsaved = "unsaved";

std::string dumpPickListJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Copies the store's sections once and checks all apps against that copy. Removed apps are left
// out by stable key, so one that was hidden under an earlier path stays out of the offers.
nlohmann::json appRecordJson(const AppRouting& routing, const std::vector<AppRecord>& apps) {
    const StoreSections sections = routing.sections();
    nlohmann::json entries = nlohmann::json::array();
    for (const AppRecord& app : apps) {
        if (sections.removed.count(stableKeyOfPath(app.identity))) continue;
        entries.push_back({{"identity", app.identity},
                           {"displayName", app.displayName},
                           {"exePath", app.exePath},
                           {"isPackaged", app.isPackaged},
                           {"iconPngBase64", app.iconPngBase64.empty() ? nlohmann::json() : nlohmann::json(app.iconPngBase64)}});
    }
    return entries;
}

// Gathers the apps on the calling thread and not through the worker; the shared state it needs
// comes from methods that lock for themselves.
std::string AppRouting::pickList(const std::string& requestId, bool showAll) {
    const std::vector<AppRecord> running = listRunningApps(listedIdentities(), showAll);
    const nlohmann::json reply = {{"type", "apps_pick_list"}, {"requestId", requestId},
                                  {"apps", appRecordJson(*this, running)}, {"showAll", showAll},
                                  {"note", kAdministratorNote}};
    return dumpPickListJson(reply);
}

std::string AppRouting::recordedList(const std::string& requestId) {
    const std::vector<AppRecord> recorded = listRecordedApps(listedIdentities());
    const nlohmann::json reply = {
        {"type", "apps_recorded_list"}, {"requestId", requestId}, {"apps", appRecordJson(*this, recorded)}};
    return dumpPickListJson(reply);
}

// Searches the running apps afresh, with no known identities passed in, because the client's
// choice may be out of date. The record found now supplies the name and icon to remember.
std::string AppRouting::pick(const std::string& requestId, const std::string& identity, int32_t channel,
                             const std::string& endpointId) {
    for (const AppRecord& app : listRunningApps({}, true)) {
        if (app.identity != identity) continue;
        // Remembered before the assignment, so the app is already known when assign runs. The
        // result is ignored: a failed save does not stop the routing.
        rememberOnWorker(app);
        return assign(requestId, identity, channel, endpointId);
    }
    // Reached when the app was closed between the listing and the choice.
    return appsResultJson(requestId, identity, "app_not_found", "That app is no longer running.");
}

// Checks that Windows has a record of the app, then that the user has not removed it, and only
// then changes anything on the worker.
std::string AppRouting::remember(const std::string& requestId, const std::string& identity) {
    AppRecord app;
    if (!findRecordedApp(identity, app))
        return appsResultJson(requestId, identity, "app_not_found",
                              "That app is not one Windows has heard on this computer.");
    // Matched by stable key, so a removal made under another version's path counts too.
    if (sections().removed.count(stableKeyOfPath(identity)))
        return appsResultJson(requestId, identity, "removed",
                              "That app was removed from the list. Bring it back in the Lasso window first.");
    // A task that never ran says nothing about the store: the client hears that the engine did not answer.
    const std::string outcome = worker.runOnWorker(
        [this, app] { return std::string(doRemember(app) ? kRememberSaved : kRememberUnsaved); }, "");
    if (outcome.empty()) return timeoutReply(requestId, identity);
    nlohmann::json reply = {
        {"type", "apps_assign_result"}, {"requestId", requestId}, {"ok", true}, {"identity", identity}, {"applied", "remembered"}};
    // The reply stays ok because doRemember has already added the app to the monitor; only its
    // survival over a restart is in doubt, and the message says so.
    if (outcome == kRememberUnsaved)
        reply["message"] = "Listed for now. vocari could not save the list, so it may be gone after a restart.";
    return dumpPickListJson(reply);
}
