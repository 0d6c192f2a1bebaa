#pragma once
// The undocumented policy interface the Sound control panel uses to read and
// write an endpoint's stored device format. On the simulated machine it is a
// built-in class whose state lives in machine.json's "policyConfig" section
// (platform/sim/policy_config_state.h).
#include "platform/win/com.h"
#include "platform/win/wave_format.h"

struct IPolicyConfig : IUnknown {
    virtual HRESULT GetMixFormat(LPCWSTR deviceId, WAVEFORMATEX** format) = 0;
    // The format is allocated with CoTaskMemAlloc; `useDefault` asks for the
    // driver's default instead of the stored format.
    virtual HRESULT GetDeviceFormat(LPCWSTR deviceId, BOOL useDefault, WAVEFORMATEX** format) = 0;
    virtual HRESULT ResetDeviceFormat(LPCWSTR deviceId) = 0;
    virtual HRESULT SetDeviceFormat(LPCWSTR deviceId, WAVEFORMATEX* endpointFormat, WAVEFORMATEX* mixFormat) = 0;

protected:
    ~IPolicyConfig() = default;
};

extern const CLSID CLSID_PolicyConfig;
extern const IID IID_IPolicyConfig;
