#pragma once
// The replies of the apps requests. Per-app routing does not run in this
// engine; every request is still answered once, with its refusal or an empty
// list.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/server/apps_fields.h"

// The fixed list sent for "apps_list" when per-app routing did not start.
inline constexpr const char* kAppsListUnavailable =
    R"({"type":"apps_list","assignmentSupported":false,"assignmentUnavailableReason":"The app list could not start on this machine.","apps":[]})";

// Reads the fields by the mask: the invalid_field reply on a refusal, else
// the interface_unavailable reply.
std::string handleAppsRequest(const std::string& type, const nlohmann::json& request, uint32_t mask);
// The list reply of a list type: its requestId, no apps and the note.
std::string handleAppsListRequest(const std::string& type, const AppsFields& fields);
// `listType` empty: an apps_assign_result echoing the request's identity.
std::string appsInvalidFieldReply(const nlohmann::json& request, const std::string& reason,
                                  const std::string& listType);
std::string appsBusyReply(const std::string& type, const AppsFields& fields, bool isList);
