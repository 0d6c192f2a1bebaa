#include "engine/server/apps_fields.h"

#include "engine/server/client_text_bounds.h"
#include "engine/server/wire_fields.h"

bool readAppsFields(const std::string& type, const nlohmann::json& message, uint32_t mask, AppsFields& out,
                    std::string* errorOut) {
    if (!readStringField(type, message, "requestId", out.requestId, errorOut)) return false;
    if (mask & kAppsIdentity) {
        // A forgotten or named app's identity is kept in the store on disk.
        if (textTooLong(message, "identity", kMaxPathBytes))
            return refuseWire(type, tooLongReason("identity", kMaxPathBytes), errorOut);
        if (!readStringField(type, message, "identity", out.identity, errorOut)) return false;
    }
    if (mask & kAppsChannelEndpoint) {
        if (!readIntField(type, message, "channel", -1, 6, false, -1, out.channel, errorOut)) return false;
        if (!readStringField(type, message, "endpointId", out.endpointId, errorOut)) return false;
    }
    if ((mask & kAppsShowAll) && !readBoolField(type, message, "showAll", false, out.showAll, errorOut)) return false;
    if ((mask & kAppsName) && !readStringField(type, message, "name", out.name, errorOut)) return false;
    return true;
}
