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

enum AudioSessionDisconnectReason {
    DisconnectReasonDeviceRemoval = 0,
    DisconnectReasonServerShutdown = 1,
    DisconnectReasonFormatChanged = 2,
    DisconnectReasonSessionLogoff = 3,
    DisconnectReasonSessionDisconnected = 4,
    DisconnectReasonExclusiveModeOverride = 5,
};

// A session's own notifications; the simulated machine calls them on the
// thread that noticed the change.
struct IAudioSessionEvents : IUnknown {
    virtual HRESULT OnDisplayNameChanged(LPCWSTR newName, const GUID* context) = 0;
    virtual HRESULT OnIconPathChanged(LPCWSTR newIconPath, const GUID* context) = 0;
    virtual HRESULT OnSimpleVolumeChanged(float newVolume, BOOL newMute, const GUID* context) = 0;
    virtual HRESULT OnChannelVolumeChanged(DWORD channelCount, float* newChannelVolumes, DWORD changedChannel,
                                           const GUID* context) = 0;
    virtual HRESULT OnGroupingParamChanged(const GUID* newGroupingParam, const GUID* context) = 0;
    virtual HRESULT OnStateChanged(AudioSessionState newState) = 0;
    virtual HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) = 0;

protected:
    ~IAudioSessionEvents() = default;
};

struct IAudioSessionControl;
// An endpoint's notice of a new session.
struct IAudioSessionNotification : IUnknown {
    virtual HRESULT OnSessionCreated(IAudioSessionControl* newSession) = 0;

protected:
    ~IAudioSessionNotification() = default;
};

struct IAudioSessionControl : IUnknown {
    virtual HRESULT GetState(AudioSessionState* state) = 0;
    // Allocated with CoTaskMemAlloc; "" when the application set none.
    virtual HRESULT GetDisplayName(LPWSTR* name) = 0;
    virtual HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
    virtual HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;

protected:
    ~IAudioSessionControl() = default;
};

struct IAudioSessionControl2 : IAudioSessionControl {
    virtual HRESULT GetProcessId(DWORD* processId) = 0;
    // S_OK for the system-sounds session, S_FALSE for any other.
    virtual HRESULT IsSystemSoundsSession() = 0;
    // "<endpoint id>|<executable device path>%b{<guid>}|1%b<pid>", allocated
    // with CoTaskMemAlloc.
    virtual HRESULT GetSessionInstanceIdentifier(LPWSTR* id) = 0;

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
    virtual HRESULT RegisterSessionNotification(IAudioSessionNotification* notification) = 0;
    virtual HRESULT UnregisterSessionNotification(IAudioSessionNotification* notification) = 0;

protected:
    ~IAudioSessionManager2() = default;
};

extern const IID IID_IAudioSessionManager2;
extern const IID IID_IAudioSessionEnumerator;
extern const IID IID_IAudioSessionControl;
extern const IID IID_IAudioSessionControl2;
extern const IID IID_IAudioSessionEvents;
extern const IID IID_IAudioSessionNotification;
