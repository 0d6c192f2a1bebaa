#include "platform/sim/sim_audio_sessions.h"

#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"
#include "platform/sim/sim_machine.h"

namespace {

constexpr const char* kSection = "audioSessions";

nlohmann::json& sessionsOf(nlohmann::json& machine) {
    nlohmann::json& section = machine[kSection];
    if (!section.is_object()) section = {{"nextSerial", 1}, {"sessions", nlohmann::json::array()}};
    if (!section["sessions"].is_array()) section["sessions"] = nlohmann::json::array();
    return section;
}

SimAudioSession sessionOf(const nlohmann::json& s) {
    SimAudioSession session;
    session.serial = s.value("serial", uint64_t(0));
    session.endpointId = s.value("endpoint", "");
    session.pid = s.value("pid", 0u);
    audioSessionStateOf(s.value("state", "inactive"), session.state);
    session.systemSounds = s.value("systemSounds", false);
    return session;
}

bool findSession(uint64_t serial, SimAudioSession& out) {
    const nlohmann::json section = machineSection(kSection);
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
    explicit SessionControl(const SimAudioSession& s) : serial(s.serial), pid(s.pid), systemSounds(s.systemSounds) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IAudioSessionControl || iid == IID_IAudioSessionControl2) {
            *out = static_cast<IAudioSessionControl2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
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
    HRESULT IsSystemSoundsSession() override { return systemSounds ? S_OK : S_FALSE; }

private:
    const uint64_t serial;
    const DWORD pid;
    const bool systemSounds;
};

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
        if (HRESULT hr = SimMachine::current()->faults().check("IAudioSessionManager2::GetSessionEnumerator",
                                                                 endpointId);
            FAILED(hr))
            return hr;
        *enumerator = new SessionEnumerator(audioSessionsOf(endpointId));
        return S_OK;
    }

private:
    const std::string endpointId;
};

}  // namespace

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

std::string openAudioSession(const std::string& endpointId, DWORD pid, AudioSessionState state, uint64_t* serial,
                             bool systemSounds) {
    if (endpointId.empty()) return "a session needs an endpoint";
    uint64_t opened = 0;
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& section = sessionsOf(m);
        opened = section.value("nextSerial", uint64_t(1));
        section["nextSerial"] = opened + 1;
        section["sessions"].push_back({{"serial", opened},
                                       {"endpoint", endpointId},
                                       {"pid", pid},
                                       {"state", audioSessionStateName(state)},
                                       {"systemSounds", systemSounds}});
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

std::vector<SimAudioSession> audioSessionsOf(const std::string& endpointId) {
    std::vector<SimAudioSession> out;
    const nlohmann::json section = machineSection(kSection);
    if (!section.is_object() || !section.contains("sessions") || !section["sessions"].is_array()) return out;
    for (const auto& s : section["sessions"])
        if (s.value("endpoint", "") == endpointId) out.push_back(sessionOf(s));
    return out;
}

void expireSessionsOfProcess(nlohmann::json& machine, DWORD pid) {
    for (auto& s : sessionsOf(machine)["sessions"])
        if (s.value("pid", 0u) == pid) s["state"] = audioSessionStateName(AudioSessionStateExpired);
}

HRESULT activateSessionManager(const std::string& endpointId, REFIID iid, void** out) {
    auto* manager = new SessionManager(endpointId);
    const HRESULT hr = manager->QueryInterface(iid, out);
    manager->Release();
    return hr;
}
