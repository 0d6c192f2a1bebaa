#pragma once
// Windows' per-application audio policy: the activation factory of the class
// "Windows.Media.Internal.AudioPolicyConfig", which reads and writes each
// process's persisted default endpoint per role. The interface id changed with
// build 21390; the method layout did not. Only the last two methods are called;
// the nineteen before them keep their places.
#include "platform/win/winrt.h"

struct IAudioPolicyConfigFactory : IInspectable {
    virtual HRESULT Unused01() = 0;
    virtual HRESULT Unused02() = 0;
    virtual HRESULT Unused03() = 0;
    virtual HRESULT Unused04() = 0;
    virtual HRESULT Unused05() = 0;
    virtual HRESULT Unused06() = 0;
    virtual HRESULT Unused07() = 0;
    virtual HRESULT Unused08() = 0;
    virtual HRESULT Unused09() = 0;
    virtual HRESULT Unused10() = 0;
    virtual HRESULT Unused11() = 0;
    virtual HRESULT Unused12() = 0;
    virtual HRESULT Unused13() = 0;
    virtual HRESULT Unused14() = 0;
    virtual HRESULT Unused15() = 0;
    virtual HRESULT Unused16() = 0;
    virtual HRESULT Unused17() = 0;
    virtual HRESULT Unused18() = 0;
    virtual HRESULT Unused19() = 0;
    // flow is always 0 (render); role 0 console, 1 multimedia, 2 communications;
    // a null endpoint clears the persisted one.
    virtual HRESULT SetPersistedDefaultAudioEndpoint(UINT32 processId, UINT32 flow, UINT32 role,
                                                     HSTRING endpoint) = 0;
    // endpoint may come back null when nothing is persisted.
    virtual HRESULT GetPersistedDefaultAudioEndpoint(UINT32 processId, UINT32 flow, UINT32 role,
                                                     HSTRING* endpoint) = 0;

protected:
    ~IAudioPolicyConfigFactory() = default;
};

inline constexpr const char16_t* kAudioPolicyConfigClass = u"Windows.Media.Internal.AudioPolicyConfig";
// Build 21390 and later.
extern const IID IID_IAudioPolicyConfigFactoryNew;
// Before build 21390.
extern const IID IID_IAudioPolicyConfigFactoryOld;
