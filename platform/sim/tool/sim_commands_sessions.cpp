// vocari-sim commands for applications and their audio sessions.
#include <algorithm>
#include <cctype>

#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"

namespace {

constexpr int64_t kMaxPid = 0xFFFFFFFFLL;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Sessions live on contributed endpoints too (the virtual driver's sources
// and buses), so the running machine's list is searched, not machine.json's.
std::string resolveAnyEndpoint(const std::string& text, std::ostream& err) {
    const auto endpoints = SimMachine::current()->endpoints();
    for (const auto& e : endpoints)
        if (e->id == text) return text;
    const std::string want = lower(text);
    std::string found;
    int matches = 0;
    for (const auto& e : endpoints) {
        const auto d = e->description();
        if (lower(e->id).find(want) != std::string::npos || (d && lower(d->friendlyName).find(want) != std::string::npos)) {
            found = e->id;
            ++matches;
        }
    }
    if (matches == 1) return found;
    err << (matches ? "more than one endpoint matches " : "no endpoint matches ") << text << "\n";
    return "";
}

bool readPid(const std::string& text, DWORD& pid, std::ostream& err) {
    int64_t value = 0;
    if (!readWholeNumber(text, 1, kMaxPid, value)) {
        refuseValue("pid", "a process id from 1 to " + std::to_string(kMaxPid), text, err);
        return false;
    }
    pid = DWORD(value);
    return true;
}

bool readState(const std::string& text, AudioSessionState& state, std::ostream& err) {
    if (audioSessionStateOf(text, state)) return true;
    refuseValue("state", "active, inactive or expired", text, err);
    return false;
}

int appStart(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 2) {
        err << "usage: vocari-sim app-start <pid> <exe path>\n";
        return 2;
    }
    DWORD pid = 0;
    if (!readPid(pos[0], pid, err)) return 2;
    if (int rc = report(startSimProcess(pid, pos[1]), err)) return rc;
    out << "process " << pid << " runs " << pos[1] << "\n";
    return 0;
}

int appStop(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    DWORD pid = 0;
    if (pos.size() != 1) {
        err << "usage: vocari-sim app-stop <pid>\n";
        return 2;
    }
    if (!readPid(pos[0], pid, err)) return 2;
    if (int rc = report(stopSimProcess(pid), err)) return rc;
    out << "process " << pid << " ended\n";
    return 0;
}

int sessionOpen(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 2) {
        err << "usage: vocari-sim session-open <endpoint> <pid> [--state active|inactive|expired] [--system-sounds]\n";
        return 2;
    }
    const std::string endpoint = resolveAnyEndpoint(pos[0], err);
    if (endpoint.empty()) return 1;
    DWORD pid = 0;
    if (!readPid(pos[1], pid, err)) return 2;
    AudioSessionState state = AudioSessionStateActive;
    if (!readState(optionValue(args, "--state", "active"), state, err)) return 2;
    uint64_t serial = 0;
    if (int rc = report(openAudioSession(endpoint, pid, state, &serial, hasFlag(args, "--system-sounds")), err))
        return rc;
    out << "session " << serial << "\n";
    return 0;
}

int sessionState(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    int64_t serial = 0;
    AudioSessionState state = AudioSessionStateActive;
    if (pos.size() != 2 || !readWholeNumber(pos[0], 1, INT64_MAX, serial)) {
        err << "usage: vocari-sim session-state <session> active|inactive|expired\n";
        return 2;
    }
    if (!readState(pos[1], state, err)) return 2;
    if (int rc = report(setAudioSessionState(uint64_t(serial), state), err)) return rc;
    out << "session " << serial << " " << audioSessionStateName(state) << "\n";
    return 0;
}

int sessionClose(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    int64_t serial = 0;
    if (pos.size() != 1 || !readWholeNumber(pos[0], 1, INT64_MAX, serial)) {
        err << "usage: vocari-sim session-close <session>\n";
        return 2;
    }
    if (int rc = report(closeAudioSession(uint64_t(serial)), err)) return rc;
    out << "session " << serial << " closed\n";
    return 0;
}

int sessions(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim sessions <endpoint>\n";
        return 2;
    }
    const std::string endpoint = resolveAnyEndpoint(pos[0], err);
    if (endpoint.empty()) return 1;
    for (const SimAudioSession& s : audioSessionsOf(endpoint)) {
        std::string image;
        simProcessImage(s.pid, image);
        out << s.serial << " pid " << s.pid << " " << audioSessionStateName(s.state)
            << (s.systemSounds ? " system-sounds" : "") << (image.empty() ? "" : " " + image) << "\n";
    }
    return 0;
}

}  // namespace

std::vector<SimCommand> sessionCommands() {
    return {
        {"app-start", "<pid> <exe path>", "run a simulated application under a process id", appStart},
        {"app-stop", "<pid>", "end a simulated application; its audio sessions expire", appStop},
        {"session-open", "<endpoint> <pid> [--state active|inactive|expired] [--system-sounds]",
         "open an audio session of a process on an endpoint; prints its number", sessionOpen},
        {"session-state", "<session> active|inactive|expired", "change an audio session's state", sessionState},
        {"session-close", "<session>", "take an audio session off its endpoint", sessionClose},
        {"sessions", "<endpoint>", "list an endpoint's audio sessions", sessions},
    };
}
