/*
 * Lists the active capture and render endpoints with their properties and marks the default of
 * each flow. enumerateDevices joins a COM apartment, finds both default ids, then walks each
 * collection, filling one record per device through readDeviceInfo. A failure to set up COM is
 * reported in the list's error text, whereas a failed collection is printed to stderr and leaves
 * that side empty. Missing properties do not drop a device. Strings handed out by COM are
 * converted before their memory is freed.
 */
#include "engine/devices/device_enumerator.h"

#include <cstdio>

#include "engine/devices/com_ref.h"
#include "engine/devices/device_details.h"
#include "engine/devices/wide_z_to_utf8.h"

namespace {

// The cast keeps the bit pattern of a negative HRESULT: E_POINTER gives "80004003".
std::string hex8Upper(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
    return text;
}

// Clears a property value whichever way its reader leaves.
struct PropertyValue {
    PROPVARIANT value;
    // Initialising first makes the clear in the destructor valid even when the read failed and
    // wrote nothing. Copying is deleted because two owners would free the same string or blob.
    PropertyValue() { PropVariantInit(&value); }
    ~PropertyValue() { PropVariantClear(&value); }
    PropertyValue(const PropertyValue&) = delete;
    PropertyValue& operator=(const PropertyValue&) = delete;
};

// Reads one property; false when the store cannot hand it out.
bool readProperty(IPropertyStore* store, const PROPERTYKEY& key, PropertyValue& out) {
    return SUCCEEDED(store->GetValue(key, &out.value));
}

std::string wideProperty(IPropertyStore* store, const PROPERTYKEY& key) {
    PropertyValue v;
    // A missing property and one of another type both give an empty string. The text is converted
    // before `v` clears the memory it points to.
    if (!readProperty(store, key, v) || v.value.vt != VT_LPWSTR) return {};
    return wideZToUtf8(v.value.pwszVal);
}

std::string containerIdText(IPropertyStore* store) {
    PropertyValue v;
    if (!readProperty(store, PKEY_Device_ContainerId, v) || v.value.vt != VT_CLSID || !v.value.puuid) return {};
    // An all-zero container id counts as none, so such devices do not appear to share a container.
    if (*v.value.puuid == GUID{}) return {};
    // The braced GUID form has 38 characters plus the terminator, and StringFromGUID2 returns that
    // full count, or 0 when the buffer is too small.
    WCHAR text[39];
    if (StringFromGUID2(*v.value.puuid, text, 39) != 39) return {};
    return wideZToUtf8(text);
}

void readProperties(IPropertyStore* store, DeviceInfo& info) {
    info.name = wideProperty(store, PKEY_Device_FriendlyName);
    {
        PropertyValue v;
        // A failed read keeps the record's default, while a value that is not VT_UI4, such as an
        // empty one, becomes UnknownFormFactor.
        if (readProperty(store, PKEY_AudioEndpoint_FormFactor, v))
            info.formFactor = v.value.vt == VT_UI4 ? static_cast<int32_t>(v.value.ulVal) : UnknownFormFactor;
    }
    info.enumerator = wideProperty(store, PKEY_Device_EnumeratorName);
    {
        PropertyValue v;
        // The blob belongs to `v`, so it is decoded inside this scope.
        if (readProperty(store, PKEY_AudioEngine_DeviceFormat, v) && v.value.vt == VT_BLOB)
            readDeviceFormatBlob(v.value.blob.pBlobData, v.value.blob.cbSize, info);
    }
    info.containerId = containerIdText(store);
}

// Leaves the apartment on every way out of enumerateDevices, when it joined one.
struct ApartmentGuard {
    bool joined = false;
    ~ApartmentGuard() {
        if (joined) CoUninitialize();
    }
};

}  // namespace

bool readDeviceInfo(IMMDevice* device, DeviceInfo& info) {
    // Starts from a fresh record, so a reused one keeps nothing from an earlier device, even when
    // `device` is null.
    info = DeviceInfo{};
    if (!device) return false;
    LPWSTR id = nullptr;
    if (SUCCEEDED(device->GetId(&id))) {
        std::string text = wideZToUtf8(id);
        // GetId allocates the string for the caller, who has to free it.
        CoTaskMemFree(id);
        info.id = std::move(text);
    }
    ComRef<IPropertyStore> store;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.put())) && store) readProperties(store.get(), info);
    // The id stands in for a missing friendly name, so labels have something to show whenever the
    // id was read.
    if (info.name.empty()) info.name = info.id;
    return true;
}

std::string defaultEndpointId(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
    ComRef<IMMDevice> device;
    // Only the console role decides the default; with no default endpoint the result is empty.
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.put())) || !device) return {};
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id))) return {};
    std::string text = wideZToUtf8(id);
    CoTaskMemFree(id);
    return text;
}

std::vector<DeviceInfo> enumEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::string& defaultId) {
    std::vector<DeviceInfo> found;
    ComRef<IMMDeviceCollection> collection;
    if (HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put()); FAILED(hr)) {
        std::fprintf(stderr, "[DeviceEnumerator] EnumAudioEndpoints failed: 0x%x\n", static_cast<unsigned>(hr));
        return found;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) count = 0;
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        // A device that cannot be fetched is skipped and the rest are still listed, so the result
        // may be shorter than `count`.
        if (FAILED(collection->Item(i, device.put())) || !device) continue;
        DeviceInfo info;
        readDeviceInfo(device.get(), info);
        // Both ids come from GetId through the same conversion, so plain string equality is
        // enough.
        info.isDefault = info.id == defaultId;
        found.push_back(std::move(info));
    }
    return found;
}

DeviceList enumerateDevices() {
    DeviceList list;
    // Declared before the enumerator so that it is destroyed after it: the interface is released
    // while the apartment still exists.
    ApartmentGuard apartment;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE means the thread already belongs to an apartment of another kind. COM is
    // usable there, but this call added no reference, so `joined` stays false and nothing is
    // uninitialised.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
        list.error = "CoInitializeEx failed (hr=0x" + hex8Upper(init) + ")";
        return list;
    }
    apartment.joined = SUCCEEDED(init);

    ComRef<IMMDeviceEnumerator> enumerator;
    if (HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      enumerator.putVoid());
        FAILED(hr) || !enumerator) {
        // A call that succeeds yet returns no pointer has no failure code of its own, so E_POINTER
        // is reported.
        list.error = "CoCreateInstance(MMDeviceEnumerator) failed (hr=0x" + hex8Upper(FAILED(hr) ? hr : E_POINTER) + ")";
        return list;
    }
    const std::string defaultCapture = defaultEndpointId(enumerator.get(), eCapture);
    const std::string defaultRender = defaultEndpointId(enumerator.get(), eRender);
    list.inputs = enumEndpoints(enumerator.get(), eCapture, defaultCapture);
    list.outputs = enumEndpoints(enumerator.get(), eRender, defaultRender);
    return list;
}
