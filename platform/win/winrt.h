#pragma once
// The few Windows Runtime pieces per-app routing uses: strings handed to the
// runtime (HSTRING), the thread's runtime apartment, and activation factories
// looked up by class name. On the simulated machine the only class is the
// per-app audio policy (platform/sim/audio_policy_state.h).
#include "platform/win/com.h"

struct HSTRING__;
using HSTRING = HSTRING__*;

enum RO_INIT_TYPE { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 };

HRESULT RoInitialize(RO_INIT_TYPE type);
void RoUninitialize();
HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory);

// length in characters; an empty text gives a null HSTRING and S_OK, as on Windows.
HRESULT WindowsCreateString(LPCWSTR text, UINT32 length, HSTRING* string);
HRESULT WindowsDeleteString(HSTRING string);
// Never null: a null HSTRING reads as an empty text.
LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length);

enum TrustLevel { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

struct IInspectable : IUnknown {
    virtual HRESULT GetIids(ULONG* count, IID** iids) = 0;
    virtual HRESULT GetRuntimeClassName(HSTRING* name) = 0;
    virtual HRESULT GetTrustLevel(TrustLevel* level) = 0;

protected:
    ~IInspectable() = default;
};
