#include "engine/devices/driver_source_endpoint.h"

#include "engine/devices/com_ref.h"
#include "engine/devices/virtual_endpoint_match.h"
#include "platform/win/mmdevice.h"
#include "platform/win/text.h"

namespace {

int sourceNumberOf(const std::string& deviceId) {
    ComRef<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                enumerator.putVoid())) ||
        !enumerator)
        return 0;
    ComRef<IMMDevice> device;
    const WideString id = widenLossless(deviceId);
    if (FAILED(enumerator->GetDevice(id.c_str(), device.put())) || !device) return 0;
    return endpointVirtualNumber(device.get(), isVirtualDeviceInterface, sourceFromFilterPath);
}

}  // namespace

int driverSourceOfEndpoint(const std::string& deviceId) {
    if (deviceId.empty()) return 0;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int source = sourceNumberOf(deviceId);
    if (SUCCEEDED(init)) CoUninitialize();
    return source;
}
