#pragma once
// The fields of one apps request, read in a fixed order by a bit mask so that
// per-app routing receives them already checked.
#include <cstdint>
#include <string>

#include "engine/server/deferred_value.h"
#include "engine/server/request_fields.h"

struct AppsFields {
    std::string requestId;
    std::string identity;
    std::string endpointId;
    std::string name;
    int32_t channel = -1;  // -1: no channel
    bool showAll = false;
};
// Texts, a number and a flag: the reply worker may be given them.
template <>
inline constexpr bool kOwnsWhatItHolds<AppsFields> = true;

// Bits of the optional fields; "requestId" is always read, first.
enum AppsFieldsMask : uint32_t {
    kAppsIdentity = 1,
    kAppsChannelEndpoint = 2,
    kAppsShowAll = 4,
    kAppsName = 8,
};

// Stops at the first refused field, leaving the fields read so far in `out`.
bool readAppsFields(const std::string& type, const RequestFields& message, uint32_t mask, AppsFields& out,
                    std::string* errorOut = nullptr);
