#pragma once
// Audio sessions of an endpoint: every application stream plays or records
// inside a session, which has a state and belongs to a process. Reached by
// activating IAudioSessionManager2 on an endpoint.
#include "platform/win/com.h"
#include "platform/win/types.h"

enum AudioSessionState {
    AudioSessionStateInactive = 0,
    AudioSessionStateActive = 1,
    AudioSessionStateExpired = 2,
};

struct IAudioSessionControl : IUnknown {
    virtual HRESULT GetState(AudioSessionState* state) = 0;

protected:
    ~IAudioSessionControl() = default;
};

struct IAudioSessionControl2 : IAudioSessionControl {
    virtual HRESULT GetProcessId(DWORD* processId) = 0;
    // S_OK for the system-sounds session, S_FALSE for any other.
    virtual HRESULT IsSystemSoundsSession() = 0;

protected:
    ~IAudioSessionControl2() = default;
};

struct IAudioSessionEnumerator : IUnknown {
    virtual HRESULT GetCount(int* count) = 0;
    virtual HRESULT GetSession(int index, IAudioSessionControl** session) = 0;

protected:
    ~IAudioSessionEnumerator() = default;
};

struct IAudioSessionManager2 : IUnknown {
    virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator** enumerator) = 0;

protected:
    ~IAudioSessionManager2() = default;
};

extern const IID IID_IAudioSessionManager2;
extern const IID IID_IAudioSessionEnumerator;
extern const IID IID_IAudioSessionControl;
extern const IID IID_IAudioSessionControl2;
