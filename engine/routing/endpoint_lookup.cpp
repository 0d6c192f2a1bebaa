/*
 * Answers questions about one endpoint id by asking the device enumerator afresh on each call,
 * with nothing cached. The activity test walks the list of active render endpoints, while the name
 * look-up opens the device directly and reads its property store. Both treat a failure as no match
 * or no name.
 */
#include "engine/routing/endpoint_lookup.h"

#include "engine/routing/app_identity.h"
#include "platform/win/propvariant.h"
#include "platform/win/property_store.h"

bool isActiveRenderEndpoint(IMMDeviceEnumerator* enumerator, const std::string& endpointId) {
    if (!enumerator || endpointId.empty()) return false;
    IMMDeviceCollection* devices = nullptr;
    if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &devices)) || !devices) return false;
    // Ids are compared without regard to ASCII case.
    const std::string wanted = toLowerAscii(endpointId);
    UINT count = 0;
    bool found = false;
    if (SUCCEEDED(devices->GetCount(&count))) {
        for (UINT i = 0; i < count && !found; ++i) {
            IMMDevice* device = nullptr;
            // An endpoint that cannot be fetched is skipped, and the rest are still compared.
            if (FAILED(devices->Item(i, &device)) || !device) continue;
            LPWSTR id = nullptr;
            if (SUCCEEDED(device->GetId(&id)) && id) {
                found = toLowerAscii(wideToUtf8(id)) == wanted;
                // GetId allocates the text, and the caller has to free it.
                CoTaskMemFree(id);
            }
            device->Release();
        }
    }
    devices->Release();
    return found;
}

std::string endpointFriendlyName(IMMDeviceEnumerator* enumerator, const std::string& endpointId) {
    if (!enumerator || endpointId.empty()) return {};
    IMMDevice* device = nullptr;
    if (FAILED(enumerator->GetDevice(utf8ToWide(endpointId).c_str(), &device)) || !device) return {};
    std::string name;
    IPropertyStore* store = nullptr;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) && store) {
        PROPVARIANT value;
        PropVariantInit(&value);
        // The type check keeps an empty variant from being read as a string.
        if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR)
            name = wideToUtf8(value.pwszVal);
        PropVariantClear(&value);
        store->Release();
    }
    device->Release();
    return name;
}
