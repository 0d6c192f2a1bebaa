// Names, removals and remembered apps: how an application is shown in the
// list, never where its sound goes. Names and removals are kept by stable key,
// so they outlive an app's updates.
#include <chrono>

#include "engine/routing/app_routing.h"
#include "engine/routing/audio_policy.h"
#include "engine/routing/stable_key.h"

namespace {

constexpr size_t kNameCharacters = 64;
constexpr const char* kUnknownApp = "That app is not something vocari can remember.";

// No leading or trailing blanks, at most 64 characters, never a broken one.
std::string cleanName(const std::string& name) {
    // Blanks here are spaces and tabs. A name made only of them comes back empty, which doSetName
    // treats as a request to clear the name.
    const size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = name.find_last_not_of(" \t");
    std::string trimmed = name.substr(first, last - first + 1);
    size_t characters = 0;
    for (size_t i = 0; i < trimmed.size(); ++i) {
        // In UTF-8 the bytes after a character's first have the form 10xxxxxx and are not counted.
        // The two bytes C3 A9 count once: C3 & C0 is C0, while A9 & C0 is 80.
        if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
        // At the first byte of character 65, i is also the length of the 64 whole characters
        // before it, so the cut cannot split one.
        if (++characters > kNameCharacters) return trimmed.substr(0, i);
    }
    return trimmed;
}

std::string successReply(const AppRequest& r, const std::string& stableKey, const std::string& message) {
    const nlohmann::json reply = {{"type", "apps_assign_result"}, {"requestId", r.requestId}, {"ok", true},
                                  {"identity", r.identity},       {"stableKey", stableKey},   {"applied", "pending"},
                                  {"message", message}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Wall-clock time, because the value is stored and has to keep its meaning after a restart.
int64_t unixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Changes the store in memory, saves it, and puts the old value back if the save fails, so memory
// does not keep a name the client was told is lost. doRestore and doForget follow the same
// pattern. The lock is released before publishList, which takes it again.
std::string AppRouting::doSetName(const AppRequest& r) {
    const std::string key = stableKeyOfPath(r.identity);
    // An empty key would file the name under an entry shared by all apps without one.
    if (key.empty()) return appsResultJson(r.requestId, r.identity, "unknown_app", kUnknownApp);
    const std::string name = cleanName(r.name);
    // Holds nothing when the app had no name before, so the undo knows whether to write a name
    // back or erase the entry.
    std::optional<std::string> previous;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = store.names.find(key);
        if (it != store.names.end()) previous = it->second;
        if (name.empty()) store.names.erase(key);
        else store.names[key] = name;
    }
    if (!saveStore()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (previous) store.names[key] = *previous;
        else store.names.erase(key);
        return appsResultJson(r.requestId, r.identity, "store_write_failed", "vocari could not save that name.");
    }
    publishList();
    return successReply(r, key, name.empty() ? "Name cleared." : "Name saved.");
}

std::string AppRouting::doRestore(const AppRequest& r) {
    const std::string key = stableKeyOfPath(r.identity);
    int64_t removedAt = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = store.removed.find(key);
        if (it == store.removed.end())
            return appsResultJson(r.requestId, r.identity, "not_removed", "That app is already on the list.");
        // Kept so that a failed save can put the removal back with its original time and not a new
        // one.
        removedAt = it->second;
        store.removed.erase(it);
    }
    if (!saveStore()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        store.removed[key] = removedAt;
        return appsResultJson(r.requestId, r.identity, "store_write_failed",
                              "vocari could not save that change, so the app is still hidden.");
    }
    publishList();
    return successReply(r, key, "Back on the list.");
}

// Hides an app by storing a time under its stable key. The queued and assigned entries stay, so
// the app keeps its route while it is off the list.
std::string AppRouting::doForget(const AppRequest& r) {
    const std::string key = stableKeyOfPath(r.identity);
    if (key.empty()) return appsResultJson(r.requestId, r.identity, "unknown_app", kUnknownApp);
    std::optional<int64_t> earlier;
    bool wasAssigned = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = store.removed.find(key);
        if (it != store.removed.end()) earlier = it->second;
        // Forgetting an app twice replaces the earlier time. unixClock, when set, takes the place
        // of the system clock.
        store.removed[key] = unixClock ? unixClock() : unixSecondsNow();
        // Assignments are looked up by identity, while removals go by stable key.
        wasAssigned = store.assigned.count(r.identity) != 0;
    }
    if (!saveStore()) {
        // A forget that could not be saved leaves the app as hidden or shown as it was.
        std::lock_guard<std::mutex> lock(stateMutex);
        // An app that was already hidden gets its earlier time back; one that was shown loses the
        // entry again.
        if (earlier) store.removed[key] = *earlier;
        else store.removed.erase(key);
        return appsResultJson(r.requestId, r.identity, "store_write_failed",
                              "vocari could not save that change, so the app is still on the list.");
    }
    publishList();
    return successReply(r, key,
                        wasAssigned ? "Removed from the list. Its Windows routing is unchanged: taking a row off the "
                                      "list never moves an app's sound."
                                    : "Removed from the list.");
}

// Adds the app to the monitor even when the save fails, so it is listed for this run at least; the
// result tells the caller whether the store was written.
bool AppRouting::doRemember(const AppRecord& app) {
    noteSeen(app, true);
    const bool saved = saveStore();
    sessionMonitor->addApps({app});
    pushKnownApps();
    return saved;
}

std::string AppRouting::setName(const std::string& requestId, const std::string& identity, const std::string& name) {
    // The -1 and the empty endpoint fill fields that doSetName does not read. The request is
    // captured by value, so the task holds its own copy and does not rely on this call's
    // variables.
    AppRequest r{requestId, identity, -1, "", name};
    return runOperation(requestId, identity, [this, r] { return doSetName(r); });
}

std::string AppRouting::restore(const std::string& requestId, const std::string& identity) {
    AppRequest r{requestId, identity, -1, "", ""};
    return runOperation(requestId, identity, [this, r] { return doRestore(r); });
}

std::string AppRouting::forget(const std::string& requestId, const std::string& identity) {
    AppRequest r{requestId, identity, -1, "", ""};
    return runOperation(requestId, identity, [this, r] { return doForget(r); });
}

// false means either that the save failed or that the worker gave no answer. A caller that must
// tell the two apart needs another way, as in remember.
bool AppRouting::rememberOnWorker(const AppRecord& app) {
    return runOnWorkerBool([this, app] { return doRemember(app); }, false);
}
