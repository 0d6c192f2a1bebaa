/*
 * Decides whether two requests name the same device, comparing only the fields that count for
 * their kind.
 */
#include "engine/devices/device_request.h"

namespace {
bool isEndpointKind(uint8_t kind) { return kind == kRequestEndpoint || kind == kRequestAsioEndpoint; }
}  // namespace

bool sameDevice(const DeviceRequest& a, const DeviceRequest& b) {
    if (a.kind != b.kind) return isEndpointKind(a.kind) && isEndpointKind(b.kind) && !b.endpointId.empty() &&
                                  a.endpointId == b.endpointId;
    if (a.kind == kRequestNothing) return true;
    if (a.kind == kRequestBusSource) return a.sourceIndex == b.sourceIndex && a.rate == b.rate;
    // An empty id matches nothing, so two requests that both lack an endpoint still differ.
    return !b.endpointId.empty() && a.endpointId == b.endpointId;
}
