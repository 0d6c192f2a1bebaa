// The apps requests: six run on the client's thread and wait for the routing
// worker, the list and remember requests go through the reply worker, and
// apps_list is answered from the cached list. Without per-app routing each
// gets the fixed answer of an absent routing object.
#include "engine/routing/app_routing.h"
#include "engine/server/apps_replies.h"
#include "engine/server/deferred_reply.h"
#include "engine/server/message_handlers.h"

namespace {

uint32_t immediateMask(const std::string& type) {
    if (type == "apps_assign" || type == "apps_pick") return kAppsIdentity | kAppsChannelEndpoint;
    if (type == "apps_set_name") return kAppsIdentity | kAppsName;
    return kAppsIdentity;  // unassign, forget, restore
}

AppsOperation immediateOperation(const std::string& type) {
    if (type == "apps_assign")
        return [](AppRouting& a, const AppsFields& f) { return a.assign(f.requestId, f.identity, f.channel, f.endpointId); };
    if (type == "apps_pick")
        return [](AppRouting& a, const AppsFields& f) { return a.pick(f.requestId, f.identity, f.channel, f.endpointId); };
    if (type == "apps_unassign") return [](AppRouting& a, const AppsFields& f) { return a.unassign(f.requestId, f.identity); };
    if (type == "apps_forget") return [](AppRouting& a, const AppsFields& f) { return a.forget(f.requestId, f.identity); };
    if (type == "apps_restore") return [](AppRouting& a, const AppsFields& f) { return a.restore(f.requestId, f.identity); };
    return [](AppRouting& a, const AppsFields& f) { return a.setName(f.requestId, f.identity, f.name); };
}

}  // namespace

void handleAppsList(WireRequest& r) {
    reply(r, r.server.appRouting ? r.server.appRouting->appsList() : std::string(kAppsListUnavailable));
}

void handleAppsImmediate(WireRequest& r) {
    reply(r, handleAppsRequest(r.type, r.fields, immediateMask(r.type), r.server.appRouting.get(),
                               immediateOperation(r.type)));
}

namespace {
// The deferred replies, run on the reply worker with the fields already read.
std::string rememberReply(EngineServer& server, const AppsFields& fields) {
    return appsOperationReply(fields, server.appRouting.get(),
                              [](AppRouting& a, const AppsFields& f) { return a.remember(f.requestId, f.identity); });
}

std::string pickListReply(EngineServer& server, const AppsFields& fields) {
    return handleAppsListRequest("apps_pick_list", fields, server.appRouting.get(),
                                 [&fields](AppRouting& a) { return a.pickList(fields.requestId, fields.showAll); });
}

std::string recordedListReply(EngineServer& server, const AppsFields& fields) {
    return handleAppsListRequest("apps_recorded_list", fields, server.appRouting.get(),
                                 [&fields](AppRouting& a) { return a.recordedList(fields.requestId); });
}
}  // namespace

void handleAppsDeferred(WireRequest& r) {
    const bool remember = r.type == "apps_remember";
    const bool pickList = r.type == "apps_pick_list";
    const uint32_t mask = remember ? uint32_t(kAppsIdentity) : pickList ? uint32_t(kAppsShowAll) : 0u;
    AppsFields fields;
    std::string reason;
    if (!readAppsFields(r.type, r.fields, mask, fields, &reason)) {
        reply(r, appsInvalidFieldReply(r.fields, reason, remember ? "" : r.type));
        return;
    }
    const auto produce = remember ? &rememberReply : pickList ? &pickListReply : &recordedListReply;
    if (!deferReply(r.server, r.conn, produce, fields)) {
        reply(r, appsBusyReply(remember ? "apps_remember" : r.type, fields, !remember));
    }
}
