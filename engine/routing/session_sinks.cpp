/*
 * Turns a Windows audio callback into a set flag and a signalled event, and answers the sinks'
 * interface queries.
 */
#include "engine/routing/session_sinks.h"

#include "platform/win/sync.h"

namespace {

const IID& interfaceIdOf(IMMNotificationClient*) { return IID_IMMNotificationClient; }
const IID& interfaceIdOf(IAudioSessionNotification*) { return IID_IAudioSessionNotification; }
const IID& interfaceIdOf(IAudioSessionEvents*) { return IID_IAudioSessionEvents; }

}  // namespace

void notifySessionChange(std::atomic<bool>* dirty, HANDLE wakeEvent) {
    // Set before the event, so the thread it wakes already finds the flag.
    dirty->store(true);
    if (wakeEvent) SetEvent(wakeEvent);
}

template <typename Interface>
HRESULT SessionChangeSink<Interface>::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // The null pointer only picks the overload by its type.
    if (iid == IID_IUnknown || iid == interfaceIdOf(static_cast<Interface*>(nullptr))) {
        *out = static_cast<Interface*>(this);
        this->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The template's body is visible only here, so a sink of another interface needs its own line to
// link.
template class SessionChangeSink<IMMNotificationClient>;
template class SessionChangeSink<IAudioSessionNotification>;
template class SessionChangeSink<IAudioSessionEvents>;
