#pragma once
// Property stores of endpoints and the property keys the device code reads.
#include "platform/win/com.h"
#include "platform/win/propvariant.h"

constexpr DWORD STGM_READ = 0x0;

struct IPropertyStore : IUnknown {
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
    // A key the store does not hold reads as S_OK with a VT_EMPTY value.
    virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
    virtual HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT* value) = 0;
    virtual HRESULT Commit() = 0;

protected:
    ~IPropertyStore() = default;
};

extern const IID IID_IPropertyStore;

extern const PROPERTYKEY PKEY_Device_FriendlyName;
extern const PROPERTYKEY PKEY_Device_EnumeratorName;
extern const PROPERTYKEY PKEY_Device_ContainerId;
extern const PROPERTYKEY PKEY_AudioEndpoint_FormFactor;
extern const PROPERTYKEY PKEY_AudioEngine_DeviceFormat;
// The endpoint's device-interface form of its id: what the per-app audio policy takes.
extern const PROPERTYKEY PKEY_Endpoint_PolicyId;
