/*
 * Opens the endpoint by its id and has the topology matcher turn it into a source number, with COM
 * joined around the lookup.
 */
#include "engine/devices/driver_source_endpoint.h"

#include "engine/devices/com_ref.h"
#include "engine/devices/endpoint_by_id.h"
#include "engine/devices/virtual_endpoint_match.h"
#include "platform/win/mmdevice.h"
#include "platform/win/text.h"

namespace {

int sourceNumberOf(const std::string& deviceId) {
    const ComRef<IMMDevice> device = openEndpointById(deviceId);
    if (!device) return 0;
    return endpointVirtualNumber(device.get(), isVirtualDeviceInterface, sourceFromFilterPath);
}

}  // namespace

// The lookup is a separate function so its device reference is released before CoUninitialize. A
// failed join, such as a thread already in another apartment mode, must not be balanced.
int driverSourceOfEndpoint(const std::string& deviceId) {
    if (deviceId.empty()) return 0;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int source = sourceNumberOf(deviceId);
    if (SUCCEEDED(init)) CoUninitialize();
    return source;
}
