/*
 * Builds the JSON answers to the per-app assignment and list requests. An assignment request has
 * its fields read first; a bad field ends in the invalid_field reply, and good fields go on to the
 * caller's operation. A null `routing` is the sign that the feature did not start, and the answer
 * is then a fixed refusal carrying the client's own requestId. Nothing is kept between calls.
 */
#include "engine/server/apps_replies.h"

#include "engine/server/client_text_bounds.h"
#include "engine/server/wire_request.h"

namespace {
constexpr const char* kUnavailable = "Per-app assignment is unavailable.";
}  // namespace

std::string handleAppsRequest(const std::string& type, const RequestFields& request, uint32_t mask,
                              AppRouting* routing, const AppsOperation& operation) {
    AppsFields fields;
    std::string reason;
    // The refusal echoes from the raw request instead of `fields`, whose read has just failed. The
    // empty last argument picks the apps_assign_result form.
    if (!readAppsFields(type, request, mask, fields, &reason)) return appsInvalidFieldReply(request, reason, "");
    return appsOperationReply(fields, routing, operation);
}

std::string appsOperationReply(const AppsFields& fields, AppRouting* routing, const AppsOperation& operation) {
    if (routing) return operation(*routing, fields);
    const nlohmann::json answer = {{"type", "apps_assign_result"}, {"requestId", fields.requestId},
                                   {"identity", fields.identity},   {"ok", false},
                                   {"code", "interface_unavailable"}, {"message", kUnavailable}};
    return dumpCompact(answer);
}

std::string handleAppsListRequest(const std::string& type, const AppsFields& fields, AppRouting* routing,
                                  const AppsListOperation& operation) {
    // The operation is handed the routing alone, not the fields, so a requestId it wants to answer
    // with must come in through its capture. Without routing the client still gets a well-formed
    // empty list, with a note in place of an "ok" and a code.
    if (routing) return operation(*routing);
    const nlohmann::json answer = {
        {"type", type}, {"requestId", fields.requestId}, {"apps", nlohmann::json::array()}, {"note", kUnavailable}};
    return dumpCompact(answer);
}

std::string appsInvalidFieldReply(const RequestFields& request, const std::string& reason,
                                  const std::string& listType) {
    // The echoed members come from a request that was just refused, so each is taken under its own
    // byte bound, with "" as the fallback.
    nlohmann::json answer = {{"type", listType.empty() ? std::string("apps_assign_result") : listType},
                             {"requestId", memberWithinOr(request, "requestId", kMaxClientIdBytes, "")},
                             {"ok", false},
                             {"code", "invalid_field"},
                             {"message", "The request was refused: " + reason + ". Nothing changed."}};
    // Only the assignment form names an identity; with a list type such as "apps_list" the member
    // is left out.
    if (listType.empty()) answer["identity"] = memberWithinOr(request, "identity", kMaxPathBytes, "");
    return dumpCompact(answer);
}

std::string appsBusyReply(const std::string& type, const AppsFields& fields, bool isList) {
    // These fields were already read, so they are echoed as they are, unlike in the invalid_field
    // reply.
    nlohmann::json answer = {{"type", isList ? type : std::string("apps_assign_result")},
                             {"requestId", fields.requestId},
                             {"ok", false},
                             {"code", "busy"},
                             {"message", "vocari is still answering earlier requests. Try again in a moment."}};
    if (!isList) answer["identity"] = fields.identity;
    return dumpCompact(answer);
}
