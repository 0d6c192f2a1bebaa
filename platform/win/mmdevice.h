/*
 * Declares the interfaces that lead from the enumerator to an endpoint, either directly by id or
 * default role, or through a collection filtered by flow and state. From an endpoint a caller
 * activates further interfaces or opens its properties. The interfaces are reference counted
 * through IUnknown, and their protected destructors keep callers from deleting them directly.
 */
#pragma once
// The endpoint API: the device enumerator, endpoint collections, endpoints and
// endpoint notifications. CLSID_MMDeviceEnumerator is a built-in class of the
// simulated machine, created with CoCreateInstance.
#include "platform/win/com.h"
#include "platform/win/property_store.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
// Must match the number of roles above, which run from 0 without gaps, so a role can index an
// array of this size.
constexpr int ERole_enum_count = 3;

enum EndpointFormFactor {
    RemoteNetworkDevice = 0,
    Speakers = 1,
    LineLevel = 2,
    Headphones = 3,
    Microphone = 4,
    Headset = 5,
    Handset = 6,
    UnknownDigitalPassthrough = 7,
    SPDIF = 8,
    DigitalAudioDisplayDevice = 9,
    UnknownFormFactor = 10,
};

// Each state is its own bit, so a stateMask can combine them: active with unplugged is 0x9, and
// the four together give 0xF.
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

struct IMMDevice : IUnknown {
    // iid selects the interface wanted; out receives it with a reference that the caller must
    // release.
    virtual HRESULT Activate(REFIID iid, DWORD clsCtx, PROPVARIANT* params, void** out) = 0;
    virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
    // The id string is allocated with CoTaskMemAlloc; the caller frees it.
    virtual HRESULT GetId(LPWSTR* id) = 0;
    virtual HRESULT GetState(DWORD* state) = 0;

protected:
    ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT GetCount(UINT* count) = 0;
    virtual HRESULT Item(UINT index, IMMDevice** device) = 0;

protected:
    ~IMMDeviceCollection() = default;
};

// Reached by QueryInterface on an endpoint; tells whether it renders or captures.
struct IMMEndpoint : IUnknown {
    virtual HRESULT GetDataFlow(EDataFlow* flow) = 0;

protected:
    ~IMMEndpoint() = default;
};

struct IMMNotificationClient : IUnknown {
    virtual HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
    virtual HRESULT OnDeviceAdded(LPCWSTR deviceId) = 0;
    virtual HRESULT OnDeviceRemoved(LPCWSTR deviceId) = 0;
    // defaultDeviceId can be null when no endpoint is left for that flow and role.
    virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
    virtual HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) = 0;
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) = 0;
    virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IMMDevice;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IMMEndpoint;
extern const IID IID_IMMNotificationClient;
