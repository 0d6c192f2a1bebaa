// Assigning an application to an endpoint and taking that back: at once
// through Windows when the app has a process, else queued in the store until
// the list publisher finds it playing.
#include "engine/routing/app_identity.h"
#include "engine/routing/app_routing.h"
#include "engine/routing/audio_policy.h"
#include "engine/routing/endpoint_lookup.h"

namespace {

// The process an operation acts on: the first active session's, else the one
// the app's routing follows (never an ended process while a live one is listed).
struct ChosenProcess {
    // True once the identity is found in the snapshot, even if it has no process to act on.
    bool listed = false;
    // Zero means there is no process, which sends an assign to the queue instead of to Windows.
    uint32_t pid = 0;
    bool active = false;
    // Filled only together with active; empty otherwise.
    std::string sessionEndpoint;
};

// Starts from the routing process and lets the first session in state 1 override it: with sessions
// of pids 10, 20 and 30 in states 0, 1 and 1, pid 20 and its endpoint are chosen. Only the first
// record with the identity is looked at. An identity that is absent gives the defaults: not
// listed, pid 0.
ChosenProcess chooseProcess(const std::vector<AppRecord>& snapshot, const std::string& identity) {
    ChosenProcess chosen;
    for (const AppRecord& app : snapshot) {
        if (app.identity != identity) continue;
        chosen.listed = true;
        chosen.pid = routingProcessOf(app);
        for (const AppSession& session : app.sessions) {
            if (session.state == 1) {
                chosen.pid = session.pid;
                chosen.active = true;
                chosen.sessionEndpoint = session.endpointId;
                break;
            }
        }
        break;
    }
    return chosen;
}

// Names come from other programs and may hold broken UTF-8. The replace handler substitutes such
// bytes, where the library's default handler would throw in the middle of a reply.
std::string dumpReply(const nlohmann::json& reply) {
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The refusal for a failed call to the per-app policy, empty when it worked.
// Only an assign names a refusal of access; a clear reports it as any failure.
std::string policyRefusal(const AppRequest& r, HRESULT hr, const std::string& notPlayingMessage,
                          bool namesAccessDenied) {
    // Callers test the result for emptiness, so success has to return an empty string and each
    // failure a full reply.
    if (SUCCEEDED(hr)) return {};
    if (hr == E_INVALIDARG) return appsResultJson(r.requestId, r.identity, "app_not_playing", notPlayingMessage);
    if (namesAccessDenied && hr == E_ACCESSDENIED)
        return appsResultJson(r.requestId, r.identity, "access_denied", "Windows refused the change for that app.");
    return appsResultJson(r.requestId, r.identity, "internal_error",
                          "Windows rejected the change (" + hresultHexText(hr) + ").");
}

}  // namespace

// Code and message fall back separately, so a recorded code without a message still goes out with
// the general text.
std::string AppRouting::policyMissingReply(const AppRequest& r) const {
    return appsResultJson(r.requestId, r.identity, unavailableCode.empty() ? "interface_unavailable" : unavailableCode,
                          unavailableMessage.empty() ? "Per-app assignment is unavailable." : unavailableMessage);
}

// Settles the endpoint, checks that it can play sound, then picks the way: assignNow when the app
// has a process, queueAssignment when it has none. Every refusal here comes before anything is
// stored or changed.
std::string AppRouting::doAssign(const AppRequest& r) {
    if (!policyFactory) return policyMissingReply(r);
    std::string endpoint = r.endpointId;
    // An endpoint named in the request wins; the channel's input is consulted only when none was
    // given. The lock covers just the lookup and is released before the device is queried.
    if (endpoint.empty()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = inputs.find(r.channel);
        if (it != inputs.end()) endpoint = it->second;
    }
    if (endpoint.empty())
        return appsResultJson(r.requestId, r.identity, "channel_has_no_input", "That strip has no input device selected yet.");
    bool isRender = false;
    // Two forms of the id are in use from here: policyId goes to the policy call, while endpoint
    // is what gets stored, compared and sent in replies.
    const std::string policyId = endpointStringProperty(deviceEnumerator, endpoint, &isRender);
    if (policyId.empty())
        return appsResultJson(r.requestId, r.identity, "endpoint_not_found", "That audio device is no longer available.");
    // Must follow the empty check: isRender starts false, so a vanished device could otherwise be
    // reported as an input device.
    if (!isRender)
        return appsResultJson(r.requestId, r.identity, "channel_not_assignable",
                              "That strip is listening to an input device, so an app cannot be sent to it.");
    const ChosenProcess process = chooseProcess(sessionMonitor->snapshot(), r.identity);
    // An app without a record in the snapshot can still be queued if the store has seen it before.
    // Its pid is then 0, so it always takes the queue path below.
    if (!process.listed) {
        bool seen = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            seen = store.seen.count(r.identity) != 0;
        }
        if (!seen) return appsResultJson(r.requestId, r.identity, "app_not_found", "That app is no longer in the list.");
    }
    // A process is enough to try at once, even without an active session; active only affects what
    // the reply reports.
    if (process.pid != 0) return assignNow(r, endpoint, policyId, process.active, process.sessionEndpoint, process.pid);
    return queueAssignment(r, endpoint);
}

// Calls the policy first and touches the store only after it succeeded, so a refused change leaves
// an earlier queued endpoint waiting as it was.
std::string AppRouting::assignNow(const AppRequest& r, const std::string& endpoint, const std::string& policyId,
                                  bool active, const std::string& sessionEndpoint, uint32_t pid) {
    const HRESULT hr = setAppEndpoint(policyFactory, pid, utf8ToWide(policyId), false, r.identity);
    const std::string refused = policyRefusal(r, hr,
                                              "That app is not producing audio right now. Windows can only route an "
                                              "app while it has an active sound.",
                                              true);
    if (!refused.empty()) return refused;
    {
        // The latest choice holds: an older queued endpoint must not be applied over it.
        std::lock_guard<std::mutex> lock(stateMutex);
        store.assigned.insert(r.identity);
        store.pending.erase(r.identity);
    }
    saveStore();
    // Tells the client how far the change got: "no_session" without an active session, "moved"
    // when that session was already on the chosen endpoint in the snapshot taken before the call,
    // "pending" when it was on another one. Ids are compared without regard to ASCII case, so {AB}
    // and {ab} match.
    std::string applied = "no_session";
    if (active) applied = toLowerAscii(sessionEndpoint) == toLowerAscii(endpoint) ? "moved" : "pending";
    const nlohmann::json reply = {{"type", "apps_assign_result"},
                                  {"requestId", r.requestId},
                                  {"ok", true},
                                  {"identity", r.identity},
                                  {"endpointId", endpoint},
                                  {"endpointName", endpointFriendlyName(deviceEnumerator, endpoint)},
                                  {"roles", rolesJson(r.identity)},
                                  {"applied", applied}};
    publishList();
    return dumpReply(reply);
}

// Replaces any endpoint already queued for the app, and keeps the old one so that a failed save
// can be undone.
std::string AppRouting::queueAssignment(const AppRequest& r, const std::string& endpoint) {
    std::optional<std::string> previous;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = store.pending.find(r.identity);
        if (it != store.pending.end()) previous = it->second;
        store.pending[r.identity] = endpoint;
    }
    // Memory must agree with the refusal: the earlier endpoint returns, or the entry goes if there
    // was none. The lock was released before saving and is taken again for this.
    if (!saveStore()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (previous) store.pending[r.identity] = *previous;
        else store.pending.erase(r.identity);
        return appsResultJson(r.requestId, r.identity, "store_write_failed",
                              "vocari could not save that, so the app is not queued.");
    }
    pushKnownApps();
    publishList();
    const nlohmann::json reply = {{"type", "apps_assign_result"},
                                  {"requestId", r.requestId},
                                  {"ok", true},
                                  {"identity", r.identity},
                                  {"endpointId", endpoint},
                                  {"endpointName", endpointFriendlyName(deviceEnumerator, endpoint)},
                                  {"applied", "queued"}};
    return dumpReply(reply);
}

// Undoes up to two things: the queued endpoint, which needs no process, and the routing held by
// Windows, which does. The queue goes first, so its cancellation stands even if the second part is
// refused.
std::string AppRouting::doUnassign(const AppRequest& r) {
    if (!policyFactory) return policyMissingReply(r);
    uint32_t pid = 0;
    bool listed = false;
    for (const AppRecord& app : sessionMonitor->snapshot()) {
        if (app.identity != r.identity) continue;
        listed = true;
        pid = routingProcessOf(app);
        break;
    }
    if (!listed) return appsResultJson(r.requestId, r.identity, "app_not_found", "That app is no longer in the list.");
    // Keeps the removed endpoint for the rollback, and also records that there was something to
    // cancel.
    std::optional<std::string> queued;
    bool wasAssigned = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto it = store.pending.find(r.identity);
        if (it != store.pending.end()) {
            queued = it->second;
            store.pending.erase(it);
        }
        // Read under the same lock as the queue, so both answers describe one state of the store.
        wasAssigned = store.assigned.count(r.identity) != 0;
    }
    // Without a queued entry nothing has changed yet, so there is nothing to save or announce.
    if (queued) {
        if (!saveStore()) {
            std::lock_guard<std::mutex> lock(stateMutex);
            store.pending[r.identity] = *queued;
            return appsResultJson(r.requestId, r.identity, "store_write_failed",
                                  "vocari could not save that, so the app is still queued.");
        }
        pushKnownApps();
    }
    if (pid != 0) return clearAppRouting(r, pid);
    // No process, but the queue held the only trace of an assignment, so cancelling it completes
    // the request. If the app was also assigned earlier, Windows still holds that routing and the
    // refusal below says so.
    if (queued && !wasAssigned) {
        publishList();
        const nlohmann::json reply = {{"type", "apps_assign_result"}, {"requestId", r.requestId},
                                      {"ok", true},                   {"identity", r.identity},
                                      {"applied", "pending"},         {"message", "Queued lasso canceled."}};
        return dumpReply(reply);
    }
    return appsResultJson(r.requestId, r.identity, "app_not_playing",
                          queued ? "Queued lasso canceled, but this app also has a saved Windows routing that can only "
                                   "be cleared while it is producing audio."
                                 : "That app is not producing audio right now, so Windows will not let its routing be "
                                   "changed.");
}

// Passes an empty endpoint with the clear flag set. The assigned mark is dropped only after
// Windows accepted, so a refused clear still counts as assigned the next time.
std::string AppRouting::clearAppRouting(const AppRequest& r, uint32_t pid) {
    const HRESULT hr = setAppEndpoint(policyFactory, pid, WideString(), true, r.identity);
    const std::string refused = policyRefusal(r, hr, "That app is not producing audio right now.", false);
    if (!refused.empty()) return refused;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        store.assigned.erase(r.identity);
    }
    saveStore();
    publishList();
    const nlohmann::json reply = {{"type", "apps_assign_result"}, {"requestId", r.requestId}, {"ok", true},
                                  {"identity", r.identity},       {"endpointId", nullptr},    {"applied", "pending"}};
    return dumpReply(reply);
}

// The request is captured by value, so the operation works on its own copies of the strings rather
// than on the caller's references.
std::string AppRouting::assign(const std::string& requestId, const std::string& identity, int32_t channel,
                               const std::string& endpointId) {
    AppRequest r{requestId, identity, channel, endpointId, ""};
    return runOperation(requestId, identity, [this, r] { return doAssign(r); });
}

std::string AppRouting::unassign(const std::string& requestId, const std::string& identity) {
    // Channel -1 and the empty endpoint are fillers; the unassign path reads only the request id
    // and the identity.
    AppRequest r{requestId, identity, -1, "", ""};
    return runOperation(requestId, identity, [this, r] { return doUnassign(r); });
}
