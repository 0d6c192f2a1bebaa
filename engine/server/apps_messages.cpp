// The apps requests. Per-app routing does not run in this engine, so each is
// answered with the fixed forms of an absent routing object; the list and
// remember requests still go through the reply worker, so a full queue
// answers them "busy" as it does every deferred reply.
#include "engine/server/apps_replies.h"
#include "engine/server/deferred_reply.h"
#include "engine/server/message_handlers.h"

namespace {
uint32_t immediateMask(const std::string& type) {
    if (type == "apps_assign" || type == "apps_pick") return kAppsIdentity | kAppsChannelEndpoint;
    if (type == "apps_set_name") return kAppsIdentity | kAppsName;
    return kAppsIdentity;  // unassign, forget, restore
}
}  // namespace

void handleAppsList(WireRequest& r) { reply(r, kAppsListUnavailable); }

void handleAppsImmediate(WireRequest& r) { reply(r, handleAppsRequest(r.type, r.json, immediateMask(r.type))); }

void handleAppsDeferred(WireRequest& r) {
    const bool remember = r.type == "apps_remember";
    const uint32_t mask = remember ? uint32_t(kAppsIdentity) : r.type == "apps_pick_list" ? uint32_t(kAppsShowAll) : 0u;
    AppsFields fields;
    std::string reason;
    if (!readAppsFields(r.type, r.json, mask, fields, &reason)) {
        reply(r, appsInvalidFieldReply(r.json, reason, remember ? "" : r.type));
        return;
    }
    std::function<std::string()> producer;
    if (remember) {
        producer = [request = r.json] { return handleAppsRequest("apps_remember", request, kAppsIdentity); };
    } else {
        producer = [type = r.type, fields] { return handleAppsListRequest(type, fields); };
    }
    if (!deferReply(r.server, r.conn, std::move(producer))) {
        reply(r, appsBusyReply(remember ? "apps_remember" : r.type, fields, !remember));
    }
}
