#pragma once
// The audio sessions of the simulated machine's endpoints: each belongs to a
// process and an endpoint and has a state, kept in machine.json's
// "audioSessions" section ({"nextSerial", "sessions": [{"serial", "endpoint",
// "pid", "state", "systemSounds"}]}) so tests, `vocari-sim` and the engine
// share them. Control functions return an empty string on success, else the reason.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win/audio_sessions.h"

struct SimAudioSession {
    uint64_t serial = 0;
    std::string endpointId;
    DWORD pid = 0;
    AudioSessionState state = AudioSessionStateInactive;
    bool systemSounds = false;
    std::string displayName;
    std::string exeDevicePath;  // the process's executable as a device path, taken at opening
};

// Opens a session of process pid on the endpoint; serial receives its number.
// On the default console render endpoint it opens where the app's persisted
// console endpoint is, when it has one (audio_policy_state.h).
std::string openAudioSession(const std::string& endpointId, DWORD pid, AudioSessionState state, uint64_t* serial,
                             bool systemSounds = false, const std::string& displayName = "");
// The stream moves to another endpoint: its session there is a new one.
std::string moveAudioSession(uint64_t serial, const std::string& endpointId);
std::string setAudioSessionDisplayName(uint64_t serial, const std::string& name);
std::string setAudioSessionState(uint64_t serial, AudioSessionState state);
// Takes the session off its endpoint altogether.
std::string closeAudioSession(uint64_t serial);

// The endpoint's sessions in the order they were opened.
std::vector<SimAudioSession> audioSessionsOf(const std::string& endpointId);
// The process's sessions, on whichever endpoints, in the order they were opened.
std::vector<SimAudioSession> audioSessionsOfProcess(DWORD pid);
// Inside a machine.json change: every session of the process expires.
void expireSessionsOfProcess(nlohmann::json& machine, DWORD pid);

// IMMDevice::Activate for IID_IAudioSessionManager2.
HRESULT activateSessionManager(const std::string& endpointId, REFIID iid, void** out);

const char* audioSessionStateName(AudioSessionState state);
std::string sessionInstanceIdOf(const SimAudioSession& session);
// After every reload of machine.json: tells the registered session and
// endpoint sinks what changed since the previous reload.
void noticeAudioSessionChanges(const nlohmann::json& machine);
bool audioSessionStateOf(const std::string& name, AudioSessionState& state);
