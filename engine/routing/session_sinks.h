#pragma once
// The monitor's three notification sinks. Windows calls them on its own
// threads; each only marks a scan as wanted and wakes the monitor thread.
#include <atomic>

#include "platform/win/audio_sessions.h"
#include "platform/win/com.h"
#include "platform/win/handles.h"
#include "platform/win/mmdevice.h"

// Sets the flag and signals the event (when there is one).
void notifySessionChange(std::atomic<bool>* dirty, HANDLE wakeEvent);

// What every sink is: a COM object of one interface whose callbacks that
// matter all make the same scan request.
template <typename Interface>
class SessionChangeSink : public ComObject<Interface> {
public:
    SessionChangeSink(std::atomic<bool>* dirty, HANDLE wakeEvent) : dirty(dirty), wakeEvent(wakeEvent) {}
    HRESULT QueryInterface(REFIID iid, void** out) override;

protected:
    HRESULT changed() {
        notifySessionChange(dirty, wakeEvent);
        return S_OK;
    }

private:
    std::atomic<bool>* const dirty;
    const HANDLE wakeEvent;
};

class EndpointSink final : public SessionChangeSink<IMMNotificationClient> {
public:
    using SessionChangeSink::SessionChangeSink;
    HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return changed(); }
    HRESULT OnDeviceAdded(LPCWSTR) override { return changed(); }
    HRESULT OnDeviceRemoved(LPCWSTR) override { return changed(); }
    HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return changed(); }
    HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
};

class SessionCreatedSink final : public SessionChangeSink<IAudioSessionNotification> {
public:
    using SessionChangeSink::SessionChangeSink;
    HRESULT OnSessionCreated(IAudioSessionControl*) override { return changed(); }
};

class SessionEventsSink final : public SessionChangeSink<IAudioSessionEvents> {
public:
    using SessionChangeSink::SessionChangeSink;
    HRESULT OnDisplayNameChanged(LPCWSTR, const GUID*) override { return changed(); }
    HRESULT OnIconPathChanged(LPCWSTR, const GUID*) override { return changed(); }
    // Volume changes never ask for a scan.
    HRESULT OnSimpleVolumeChanged(float, BOOL, const GUID*) override { return S_OK; }
    HRESULT OnChannelVolumeChanged(DWORD, float*, DWORD, const GUID*) override { return S_OK; }
    HRESULT OnGroupingParamChanged(const GUID*, const GUID*) override { return S_OK; }
    HRESULT OnStateChanged(AudioSessionState) override { return changed(); }
    HRESULT OnSessionDisconnected(AudioSessionDisconnectReason) override { return changed(); }
};
