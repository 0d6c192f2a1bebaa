#include "engine/routing/session_sinks.h"

#include "platform/win/sync.h"

namespace {

template <typename Interface, typename Object>
HRESULT answerInterface(Object* self, REFIID iid, const IID& own, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == own) {
        *out = static_cast<Interface*>(self);
        self->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

template <typename Object>
ULONG releaseObject(Object* self, std::atomic<ULONG>& refs) {
    const ULONG left = --refs;
    if (left == 0) delete self;
    return left;
}

}  // namespace

void notifySessionChange(std::atomic<bool>* dirty, HANDLE wakeEvent) {
    dirty->store(true);
    if (wakeEvent) SetEvent(wakeEvent);
}

HRESULT EndpointSink::QueryInterface(REFIID iid, void** out) {
    return answerInterface<IMMNotificationClient>(this, iid, IID_IMMNotificationClient, out);
}
ULONG EndpointSink::Release() { return releaseObject(this, refs); }
HRESULT EndpointSink::OnDeviceStateChanged(LPCWSTR, DWORD) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}
HRESULT EndpointSink::OnDeviceAdded(LPCWSTR) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}
HRESULT EndpointSink::OnDeviceRemoved(LPCWSTR) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}
HRESULT EndpointSink::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}

HRESULT SessionCreatedSink::QueryInterface(REFIID iid, void** out) {
    return answerInterface<IAudioSessionNotification>(this, iid, IID_IAudioSessionNotification, out);
}
ULONG SessionCreatedSink::Release() { return releaseObject(this, refs); }
HRESULT SessionCreatedSink::OnSessionCreated(IAudioSessionControl*) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}

HRESULT SessionEventsSink::QueryInterface(REFIID iid, void** out) {
    return answerInterface<IAudioSessionEvents>(this, iid, IID_IAudioSessionEvents, out);
}
ULONG SessionEventsSink::Release() { return releaseObject(this, refs); }
HRESULT SessionEventsSink::OnDisplayNameChanged(LPCWSTR, const GUID*) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}
HRESULT SessionEventsSink::OnIconPathChanged(LPCWSTR, const GUID*) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}
HRESULT SessionEventsSink::OnStateChanged(AudioSessionState) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}
HRESULT SessionEventsSink::OnSessionDisconnected(AudioSessionDisconnectReason) {
    notifySessionChange(dirty, wakeEvent);
    return S_OK;
}
