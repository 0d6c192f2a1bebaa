/*
 * Resolves an id to a device through an enumerator made for this one call; COM must already be
 * initialized on the calling thread, and each failure returns an empty reference.
 */
#include "engine/devices/endpoint_by_id.h"

#include "platform/win/text.h"

ComRef<IMMDevice> openEndpointById(const std::string& deviceId) {
    ComRef<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                enumerator.putVoid())) ||
        !enumerator)
        return {};
    ComRef<IMMDevice> device;
    const WideString id = widenLossless(deviceId);
    if (FAILED(enumerator->GetDevice(id.c_str(), device.put())) || !device) return {};
    return device;
}
