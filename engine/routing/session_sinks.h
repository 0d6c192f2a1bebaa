#pragma once
// The monitor's three notification sinks. Windows calls them on its own
// threads; each only marks a scan as wanted and wakes the monitor thread.
#include <atomic>

#include "platform/win/audio_sessions.h"
#include "platform/win/handles.h"
#include "platform/win/mmdevice.h"

// Sets the flag and signals the event (when there is one).
void notifySessionChange(std::atomic<bool>* dirty, HANDLE wakeEvent);

class EndpointSink final : public IMMNotificationClient {
public:
    EndpointSink(std::atomic<bool>* dirty, HANDLE wakeEvent) : dirty(dirty), wakeEvent(wakeEvent) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override;
    HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override;
    HRESULT OnDeviceAdded(LPCWSTR) override;
    HRESULT OnDeviceRemoved(LPCWSTR) override;
    HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override;
    HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    std::atomic<ULONG> refs{1};
    std::atomic<bool>* const dirty;
    const HANDLE wakeEvent;
};

class SessionCreatedSink final : public IAudioSessionNotification {
public:
    SessionCreatedSink(std::atomic<bool>* dirty, HANDLE wakeEvent) : dirty(dirty), wakeEvent(wakeEvent) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override;
    HRESULT OnSessionCreated(IAudioSessionControl*) override;

private:
    std::atomic<ULONG> refs{1};
    std::atomic<bool>* const dirty;
    const HANDLE wakeEvent;
};

class SessionEventsSink final : public IAudioSessionEvents {
public:
    SessionEventsSink(std::atomic<bool>* dirty, HANDLE wakeEvent) : dirty(dirty), wakeEvent(wakeEvent) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override;
    HRESULT OnDisplayNameChanged(LPCWSTR, const GUID*) override;
    HRESULT OnIconPathChanged(LPCWSTR, const GUID*) override;
    // Volume changes never ask for a scan.
    HRESULT OnSimpleVolumeChanged(float, BOOL, const GUID*) override { return S_OK; }
    HRESULT OnChannelVolumeChanged(DWORD, float*, DWORD, const GUID*) override { return S_OK; }
    HRESULT OnGroupingParamChanged(const GUID*, const GUID*) override { return S_OK; }
    HRESULT OnStateChanged(AudioSessionState) override;
    HRESULT OnSessionDisconnected(AudioSessionDisconnectReason) override;

private:
    std::atomic<ULONG> refs{1};
    std::atomic<bool>* const dirty;
    const HANDLE wakeEvent;
};
