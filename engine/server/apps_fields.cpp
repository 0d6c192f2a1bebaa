#include "engine/server/apps_fields.h"

#include "engine/server/client_text_bounds.h"
#include "engine/server/wire_fields.h"

bool readAppsFields(const std::string& type, const RequestFields& message, uint32_t mask, AppsFields& out,
                    std::string* errorOut) {
    // The request's id comes back in its reply; the identity and the name are
    // kept in the store on disk; the endpoint id goes to the routing worker.
    if (!readStringField(type, message, "requestId", kMaxClientIdBytes, out.requestId, errorOut)) return false;
    if ((mask & kAppsIdentity) &&
        !readStringField(type, message, "identity", kMaxPathBytes, out.identity, errorOut))
        return false;
    if (mask & kAppsChannelEndpoint) {
        if (!readIntField(type, message, "channel", -1, 6, false, -1, out.channel, errorOut)) return false;
        if (!readStringField(type, message, "endpointId", kMaxDeviceIdBytes, out.endpointId, errorOut)) return false;
    }
    if ((mask & kAppsShowAll) && !readBoolField(type, message, "showAll", false, out.showAll, errorOut)) return false;
    if ((mask & kAppsName) && !readStringField(type, message, "name", kMaxClientIdBytes, out.name, errorOut))
        return false;
    return true;
}
