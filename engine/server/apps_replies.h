#pragma once
// The replies of the apps requests: the fields read and checked, the routing
// operation run, and the fixed refusals when per-app routing did not start.
// Every request is answered once.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/server/apps_fields.h"

class AppRouting;
using AppsOperation = std::function<std::string(AppRouting&, const AppsFields&)>;
using AppsListOperation = std::function<std::string(AppRouting&)>;

// The fixed list sent for "apps_list" when per-app routing did not start.
inline constexpr const char* kAppsListUnavailable =
    R"({"type":"apps_list","assignmentSupported":false,"assignmentUnavailableReason":"The app list could not start on this machine.","apps":[]})";

// Reads the fields by the mask: the invalid_field reply on a refusal, the
// operation's reply with routing, else the interface_unavailable reply.
std::string handleAppsRequest(const std::string& type, const RequestFields& request, uint32_t mask,
                              AppRouting* routing, const AppsOperation& operation);
// The operation's reply on fields already read, else the interface_unavailable reply.
std::string appsOperationReply(const AppsFields& fields, AppRouting* routing, const AppsOperation& operation);
// The operation's list, or without routing: its requestId, no apps and the note.
std::string handleAppsListRequest(const std::string& type, const AppsFields& fields, AppRouting* routing,
                                  const AppsListOperation& operation);
// `listType` empty: an apps_assign_result echoing the request's identity.
std::string appsInvalidFieldReply(const RequestFields& request, const std::string& reason,
                                  const std::string& listType);
std::string appsBusyReply(const std::string& type, const AppsFields& fields, bool isList);
