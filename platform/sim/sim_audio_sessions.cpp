/*
 * Stores the simulated machine's audio sessions as JSON records and shows them to callers through
 * COM manager, enumerator and control objects. Activation gives a manager for one endpoint; its
 * enumerator holds a snapshot of that endpoint's sessions, and each control looks its session up
 * again by serial for whatever can change. The functions that open, move, alter or close a session
 * only edit the JSON and call no sink. noticeAudioSessionChanges does that later, comparing the
 * machine it is given with the picture kept in the shared sink registry. The serial ties records,
 * controls and event sinks together, so it must stay unique.
 */
#include "platform/sim/sim_audio_sessions.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/sim/audio_policy_state.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"
#include "platform/sim/sim_drives.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_text.h"

namespace {

constexpr const char* kSessionsSection = "audioSessions";

// Gives writers a section they can loop over and append to without checks. A missing or non-object
// section is replaced whole, which restarts serials at 1; if only the list is unusable, it is
// emptied and nextSerial survives. Since it may write, it belongs inside a machine change.
nlohmann::json& sessionsOf(nlohmann::json& machine) {
    nlohmann::json& section = machine[kSessionsSection];
    if (!section.is_object()) section = {{"nextSerial", 1}, {"sessions", nlohmann::json::array()}};
    if (!section["sessions"].is_array()) section["sessions"] = nlohmann::json::array();
    return section;
}

SimAudioSession sessionOf(const nlohmann::json& s) {
    SimAudioSession session;
    session.serial = s.value("serial", uint64_t(0));
    session.endpointId = s.value("endpoint", "");
    session.pid = s.value("pid", 0u);
    // An unknown state name leaves the field untouched, so such a record reads as inactive, the
    // struct's default.
    audioSessionStateOf(s.value("state", "inactive"), session.state);
    session.systemSounds = s.value("systemSounds", false);
    session.displayName = s.value("displayName", "");
    session.exeDevicePath = s.value("exeDevicePath", "");
    return session;
}

// Hands out a copy the caller must free with CoTaskMemFree. Empty text still allocates one unit
// for the terminator, so success never yields null; on failure out is not written.
HRESULT coTaskText(const std::string& utf8, LPWSTR* out) {
    if (!out) return E_POINTER;
    const WideString wide = simWideOf(utf8);
    auto* text = static_cast<WCHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (!text) return E_OUTOFMEMORY;
    std::memcpy(text, wide.data(), wide.size() * sizeof(WCHAR));
    text[wide.size()] = 0;
    *out = text;
    return S_OK;
}

// Who listens to what: sinks are called with this lock held, so an
// unregistration that returns has seen its last call.
struct SinkRegistry {
    std::mutex mutex;
    // Each entry owns one reference to its sink. The same sink may be entered twice under one key;
    // it is then called twice and must be removed twice.
    std::multimap<std::string, IAudioSessionNotification*> endpointSinks;
    std::multimap<uint64_t, IAudioSessionEvents*> sessionSinks;
    // The sessions as of the last noticeAudioSessionChanges call, by serial. It starts empty, so
    // the first call reports each session it finds as created.
    std::map<uint64_t, SimAudioSession> lastSeen;
};

SinkRegistry& sinks() {
    static SinkRegistry* registry = new SinkRegistry;  // lives as long as any thread may call it
    return *registry;
}

// Serves both sink maps; the key is an endpoint id or a session serial. The key is not checked
// against existing sessions, so registering for an unknown one succeeds and simply brings no
// calls.
template <typename Sink, typename Key>
HRESULT addSink(std::multimap<Key, Sink*>& map, const Key& key, Sink* sink) {
    if (!sink) return E_POINTER;
    std::lock_guard<std::mutex> lock(sinks().mutex);
    sink->AddRef();
    map.emplace(key, sink);
    return S_OK;
}

// Undoes one addSink: the same key and the same pointer must match, otherwise the result is
// E_INVALIDARG and no reference is dropped.
template <typename Sink, typename Key>
HRESULT removeSink(std::multimap<Key, Sink*>& map, const Key& key, Sink* sink) {
    if (!sink) return E_POINTER;
    Sink* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(sinks().mutex);
        auto [from, to] = map.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (it->second == sink) {
                found = it->second;
                map.erase(it);
                // Erasing invalidates the iterator, and one call may take away only one
                // registration.
                break;
            }
    }
    if (!found) return E_INVALIDARG;
    // Released after the lock is gone, because this may be the last reference and the sink's
    // destructor would otherwise run with the registry locked.
    found->Release();
    return S_OK;
}

// Looks the session up by serial on behalf of the controls; out is left alone when there is no
// match.
bool findSession(uint64_t serial, SimAudioSession& out) {
    const nlohmann::json section = machineSection(kSessionsSection);
    if (!section.is_object() || !section["sessions"].is_array()) return false;
    for (const auto& s : section["sessions"]) {
        if (s.value("serial", uint64_t(0)) != serial) continue;
        out = sessionOf(s);
        return true;
    }
    return false;
}

// What one session looks like from an enumerator: its state is read when asked,
// so a session that changes or goes away after the enumeration shows it.
class SessionControl final : public ComObject<IAudioSessionControl2> {
public:
    // Copies what stays fixed for a control's life. The instance id is built here once, so a
    // control made before a move keeps naming the old endpoint.
    explicit SessionControl(const SimAudioSession& s)
        : serial(s.serial), pid(s.pid), systemSounds(s.systemSounds), instanceId(sessionInstanceIdOf(s)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // The three interfaces form one inheritance chain, so a single pointer answers for all of
        // them.
        if (iid == IID_IUnknown || iid == IID_IAudioSessionControl || iid == IID_IAudioSessionControl2) {
            *out = static_cast<IAudioSessionControl2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // A closed session has no record any more and reads as expired, still with S_OK.
    HRESULT GetState(AudioSessionState* state) override {
        if (!state) return E_POINTER;
        SimAudioSession now;
        *state = findSession(serial, now) ? now.state : AudioSessionStateExpired;
        return S_OK;
    }
    HRESULT GetProcessId(DWORD* processId) override {
        if (!processId) return E_POINTER;
        *processId = pid;
        return S_OK;
    }
    // S_FALSE is a success code too, so callers must compare with S_OK; SUCCEEDED is true for both
    // answers.
    HRESULT IsSystemSoundsSession() override { return systemSounds ? S_OK : S_FALSE; }
    HRESULT GetDisplayName(LPWSTR* name) override {
        SimAudioSession now;
        return coTaskText(findSession(serial, now) ? now.displayName : std::string(), name);
    }
    HRESULT GetSessionInstanceIdentifier(LPWSTR* id) override { return coTaskText(instanceId, id); }
    // Filed under the serial and not under this control, so the registration outlives the control,
    // follows the session when it moves, and can be removed through another control of the same
    // session.
    HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) override {
        return addSink(sinks().sessionSinks, serial, events);
    }
    HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) override {
        return removeSink(sinks().sessionSinks, serial, events);
    }

private:
    const uint64_t serial;
    const DWORD pid;
    const bool systemSounds;
    const std::string instanceId;
};

// Works on the list taken at creation, so the count and the indexes stay consistent while sessions
// open and close elsewhere.
class SessionEnumerator final : public ComObject<IAudioSessionEnumerator> {
public:
    explicit SessionEnumerator(std::vector<SimAudioSession> s) : sessions(std::move(s)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IAudioSessionEnumerator) {
            *out = static_cast<IAudioSessionEnumerator*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetCount(int* count) override {
        if (!count) return E_POINTER;
        *count = int(sessions.size());
        return S_OK;
    }
    // Makes a new control on each call, which the caller must release. With two sessions, indexes
    // 0 and 1 work, while 2 or -1 gives E_INVALIDARG and a null pointer.
    HRESULT GetSession(int index, IAudioSessionControl** session) override {
        if (!session) return E_POINTER;
        *session = nullptr;
        if (index < 0 || size_t(index) >= sessions.size()) return E_INVALIDARG;
        *session = new SessionControl(sessions[size_t(index)]);
        return S_OK;
    }

private:
    std::vector<SimAudioSession> sessions;
};

// Remembers only the endpoint id, so each enumerator it makes reads the sessions anew.
class SessionManager final : public ComObject<IAudioSessionManager2> {
public:
    explicit SessionManager(std::string id) : endpointId(std::move(id)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IAudioSessionManager2) {
            *out = static_cast<IAudioSessionManager2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetSessionEnumerator(IAudioSessionEnumerator** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        // A fault set for this call and endpoint is returned before any session is read, with the
        // out pointer already null.
        if (HRESULT hr = SimMachine::current()->faults().check("IAudioSessionManager2::GetSessionEnumerator",
                                                                 endpointId);
            FAILED(hr))
            return hr;
        *enumerator = new SessionEnumerator(audioSessionsOf(endpointId));
        return S_OK;
    }
    HRESULT RegisterSessionNotification(IAudioSessionNotification* notification) override {
        return addSink(sinks().endpointSinks, endpointId, notification);
    }
    HRESULT UnregisterSessionNotification(IAudioSessionNotification* notification) override {
        return removeSink(sinks().endpointSinks, endpointId, notification);
    }

private:
    const std::string endpointId;
};

}  // namespace

// These names are what the JSON stores and audioSessionStateOf reads back, so the two functions
// must change together. Any value other than active or expired is written as inactive.
const char* audioSessionStateName(AudioSessionState state) {
    switch (state) {
        case AudioSessionStateActive: return "active";
        case AudioSessionStateExpired: return "expired";
        default: return "inactive";
    }
}

bool audioSessionStateOf(const std::string& name, AudioSessionState& state) {
    if (name == "active") state = AudioSessionStateActive;
    else if (name == "inactive") state = AudioSessionStateInactive;
    else if (name == "expired") state = AudioSessionStateExpired;
    else return false;
    return true;
}

// For endpoint E, path P, serial 26 and pid 1234 this gives
// "E|P%b{00000000-0000-0000-0000-00000000001a}|1%b1234": the serial goes in as hex, 26 being 1a. A
// system sounds session has "#" in place of the path and of the pid. The doubled percent signs
// print a literal "%b".
std::string sessionInstanceIdOf(const SimAudioSession& s) {
    char tail[96];
    std::snprintf(tail, sizeof tail, "%%b{00000000-0000-0000-0000-%012llx}|1%%b", (unsigned long long)s.serial);
    if (s.systemSounds) return s.endpointId + "|#" + tail + "#";
    return s.endpointId + "|" + s.exeDevicePath + tail + std::to_string(s.pid);
}

// Neither the process nor the endpoint is checked for existence; only an empty endpoint id is
// refused, and then serial is not written.
std::string openAudioSession(const std::string& endpointId, DWORD pid, AudioSessionState state, uint64_t* serial,
                             bool systemSounds, const std::string& displayName) {
    if (endpointId.empty()) return "a session needs an endpoint";
    std::string image;
    // The result is not checked: an image that stays empty gives an empty device path, and the
    // session opens all the same.
    simProcessImage(pid, image);
    const std::string devicePath = simDevicePathOf(image);
    uint64_t opened = 0;
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& section = sessionsOf(m);
        // Taking the number and storing its successor happen in one change: with nextSerial 7 the
        // session becomes 7 and 8 is stored. Closing never gives a number back, so a new session
        // cannot be mistaken for an old one when changes are compared.
        opened = section.value("nextSerial", uint64_t(1));
        section["nextSerial"] = opened + 1;
        // A stream on the default device plays where the app's persisted endpoint says.
        const std::string endpoint = systemSounds ? endpointId : endpointOfNewStream(m, pid, endpointId);
        // Appending keeps the list in opening order, which the listing functions pass on.
        section["sessions"].push_back({{"serial", opened},
                                       {"endpoint", endpoint},
                                       {"pid", pid},
                                       {"state", audioSessionStateName(state)},
                                       {"systemSounds", systemSounds},
                                       {"displayName", displayName},
                                       {"exeDevicePath", devicePath}});
    });
    if (serial) *serial = opened;
    return {};
}

std::string setAudioSessionState(uint64_t serial, AudioSessionState state) {
    bool found = false;
    updateMachineJson([&](nlohmann::json& m) {
        for (auto& s : sessionsOf(m)["sessions"]) {
            if (s.value("serial", uint64_t(0)) != serial) continue;
            s["state"] = audioSessionStateName(state);
            found = true;
        }
    });
    return found ? std::string() : "no session " + std::to_string(serial);
}

// Only the endpoint field changes; serial, pid and place in the list stay.
// noticeAudioSessionChanges later turns this into a disconnect and a creation. Moving to the
// endpoint it is already on succeeds and notifies nobody.
std::string moveAudioSession(uint64_t serial, const std::string& endpointId) {
    if (endpointId.empty()) return "a session needs an endpoint";
    bool found = false;
    updateMachineJson([&](nlohmann::json& m) {
        for (auto& s : sessionsOf(m)["sessions"]) {
            if (s.value("serial", uint64_t(0)) != serial) continue;
            s["endpoint"] = endpointId;
            found = true;
        }
    });
    return found ? std::string() : "no session " + std::to_string(serial);
}

std::string setAudioSessionDisplayName(uint64_t serial, const std::string& name) {
    bool found = false;
    updateMachineJson([&](nlohmann::json& m) {
        for (auto& s : sessionsOf(m)["sessions"]) {
            if (s.value("serial", uint64_t(0)) != serial) continue;
            s["displayName"] = name;
            found = true;
        }
    });
    return found ? std::string() : "no session " + std::to_string(serial);
}

// Removes the record itself, unlike expiry, which keeps it with another state. Sinks therefore
// hear a disconnect and not a state change.
std::string closeAudioSession(uint64_t serial) {
    bool found = false;
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& sessions = sessionsOf(m)["sessions"];
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (it->value("serial", uint64_t(0)) != serial) continue;
            sessions.erase(it);
            found = true;
            break;
        }
    });
    return found ? std::string() : "no session " + std::to_string(serial);
}

// Expired sessions are listed too, until they are closed.
std::vector<SimAudioSession> audioSessionsOf(const std::string& endpointId) {
    std::vector<SimAudioSession> out;
    const nlohmann::json section = machineSection(kSessionsSection);
    // The section is const here, so indexing cannot create a missing list; contains has to come
    // first.
    if (!section.is_object() || !section.contains("sessions") || !section["sessions"].is_array()) return out;
    for (const auto& s : section["sessions"])
        if (s.value("endpoint", "") == endpointId) out.push_back(sessionOf(s));
    return out;
}

std::vector<SimAudioSession> audioSessionsOfProcess(DWORD pid) {
    std::vector<SimAudioSession> out;
    const nlohmann::json section = machineSection(kSessionsSection);
    if (!section.is_object() || !section.contains("sessions") || !section["sessions"].is_array()) return out;
    for (const auto& s : section["sessions"])
        if (s.value("pid", 0u) == pid) out.push_back(sessionOf(s));
    return out;
}

// Edits the JSON it is given and starts no update of its own, so a caller can combine it with
// other edits in the same change.
void expireSessionsOfProcess(nlohmann::json& machine, DWORD pid) {
    for (auto& s : sessionsOf(machine)["sessions"])
        if (s.value("pid", 0u) == pid) s["state"] = audioSessionStateName(AudioSessionStateExpired);
}

// The manager is born with one reference and QueryInterface adds the caller's. Release then drops
// the first: on success the caller holds the only one, and for an unsupported iid the manager is
// destroyed here.
HRESULT activateSessionManager(const std::string& endpointId, REFIID iid, void** out) {
    auto* manager = new SessionManager(endpointId);
    const HRESULT hr = manager->QueryInterface(iid, out);
    manager->Release();
    return hr;
}

// Compares two pictures, not a log of edits: a session opened and closed between two calls is
// never reported, and several state changes in between show up as one or none.
void noticeAudioSessionChanges(const nlohmann::json& machine) {
    std::map<uint64_t, SimAudioSession> now;
    const auto section = machine.find(kSessionsSection);
    if (section != machine.end() && section->is_object() && section->contains("sessions") &&
        (*section)["sessions"].is_array())
        for (const auto& s : (*section)["sessions"]) {
            SimAudioSession session = sessionOf(s);
            now[session.serial] = session;
        }
    SinkRegistry& r = sinks();
    // Held from the comparison until lastSeen is replaced, so two threads cannot report the same
    // change twice.
    std::lock_guard<std::mutex> lock(r.mutex);
    // Each sink gets a control of its own, released right after the call; a sink that wants to
    // keep it must add a reference.
    auto created = [&r](const SimAudioSession& s) {
        auto [from, to] = r.endpointSinks.equal_range(s.endpointId);
        for (auto it = from; it != to; ++it) {
            auto* control = new SessionControl(s);
            it->second->OnSessionCreated(control);
            control->Release();
        }
    };
    auto tell = [&r](uint64_t serial, auto&& call) {
        auto [from, to] = r.sessionSinks.equal_range(serial);
        for (auto it = from; it != to; ++it) call(it->second);
    };
    for (const auto& [serial, s] : now) {
        // A serial not seen before is only announced as created; there is no earlier state or name
        // to compare.
        const auto before = r.lastSeen.find(serial);
        if (before == r.lastSeen.end()) {
            created(s);
            continue;
        }
        const SimAudioSession& old = before->second;
        if (old.endpointId != s.endpointId) {
            // A moved stream leaves its session and opens one on the new endpoint.
            tell(serial, [](IAudioSessionEvents* e) { e->OnSessionDisconnected(DisconnectReasonDeviceRemoval); });
            // If session 5 moves from A to B, the sinks of session 5 hear the disconnect and the
            // sinks of B hear a creation; those registered on A hear nothing. State and name are
            // still compared below.
            created(s);
        }
        if (old.state != s.state) {
            const auto state = s.state;
            tell(serial, [state](IAudioSessionEvents* e) { e->OnStateChanged(state); });
        }
        if (old.displayName != s.displayName) {
            // Converted once and kept alive across the calls; the pointer a sink receives is good
            // only during its call.
            const WideString name = simWideOf(s.displayName);
            tell(serial, [&name](IAudioSessionEvents* e) { e->OnDisplayNameChanged(name.c_str(), nullptr); });
        }
    }
    // Sessions that have vanished are found only in the old picture, so this must run before
    // lastSeen is replaced. Their sinks stay registered until they are removed by hand.
    for (const auto& [serial, old] : r.lastSeen)
        if (!now.count(serial))
            tell(serial, [](IAudioSessionEvents* e) { e->OnSessionDisconnected(DisconnectReasonSessionDisconnected); });
    r.lastSeen = std::move(now);
}
