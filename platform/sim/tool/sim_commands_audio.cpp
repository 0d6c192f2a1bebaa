// vocari-sim commands for the audio itself: sources, taps, exclusive holders, glitches.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/sim/call_log.h"
#include "platform/sim/exclusive_hold.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/wav_file.h"
#include "platform/sim/tool/sim_command.h"
#include "platform/win/audio_client.h"

namespace {

std::string absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

int play(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() < 2) {
        err << "usage: vocari-sim play <capture endpoint> sine [Hz] [level] | voiced [level] | noise [level] | silence | wav <file>\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    SourceSpec s;
    s.type = pos[1];
    if (s.type == "sine") {
        if (pos.size() > 2) s.frequency = std::stod(pos[2]);
        if (pos.size() > 3) s.level = std::stod(pos[3]);
    } else if (s.type == "voiced" || s.type == "noise") {
        if (pos.size() > 2) s.level = std::stod(pos[2]);
    } else if (s.type == "wav") {
        if (pos.size() < 3) {
            err << "play wav needs a file\n";
            return 2;
        }
        s.path = absolute(pos[2]);
        WavData wav;
        std::string error;
        if (!readWav(s.path, wav, error)) return report(error, err);
    } else if (s.type != "silence") {
        err << "unknown source " << s.type << "\n";
        return 2;
    }
    if (int rc = report(setEndpointSource(id, s), err)) return rc;
    out << "playing " << s.type << (s.path.empty() ? "" : " " + s.path) << " into " << id << "\n";
    return 0;
}

int record(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    bool stop = hasFlag(args, "--stop");
    if (pos.size() != (stop ? 1u : 2u)) {
        err << "usage: vocari-sim record <render endpoint> <file.wav> [--seconds N] | <render endpoint> --stop\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    if (stop) {
        if (int rc = report(setEndpointTap(id, ""), err)) return rc;
        out << "stopped recording " << id << "\n";
        return 0;
    }
    std::string path = absolute(pos[1]);
    if (int rc = report(setEndpointTap(id, path), err)) return rc;
    std::string seconds = optionValue(args, "--seconds");
    if (seconds.empty()) {
        out << "recording " << id << " to " << path << " until vocari-sim record <endpoint> --stop\n";
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(seconds)));
    if (int rc = report(setEndpointTap(id, ""), err)) return rc;
    out << "recorded " << id << " to " << path << "\n";
    return 0;
}

int hold(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim hold <endpoint> [--seconds N]\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    ExclusiveHold holdLock;
    if (!holdLock.acquire(id)) return report("endpoint " + id + " is held already", err);
    logSimCall("hold exclusive endpoint=" + id);
    out << "holding " << id << std::endl;
    std::string seconds = optionValue(args, "--seconds");
    if (seconds.empty()) {
        for (;;) pause();  // until a signal ends the process; the kernel drops the lock
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(seconds)));
    logSimCall("release exclusive endpoint=" + id);
    return 0;
}

int glitch(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.empty() || pos.size() > 2) {
        err << "usage: vocari-sim glitch <capture endpoint> [discontinuity|timestamp-error] [--packets N]\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    std::string kind = pos.size() > 1 ? pos[1] : "discontinuity";
    DWORD flags = kind == "timestamp-error" ? AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR : AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    if (kind != "discontinuity" && kind != "timestamp-error") {
        err << "unknown glitch " << kind << "\n";
        return 2;
    }
    uint32_t packets = static_cast<uint32_t>(std::stoul(optionValue(args, "--packets", "1")));
    if (int rc = report(injectGlitch(id, flags, packets), err)) return rc;
    out << "glitch " << kind << " x" << packets << " on " << id << "\n";
    return 0;
}

}  // namespace

std::vector<SimCommand> audioCommands() {
    return {
        {"play", "<endpoint> sine [Hz] [level] | voiced [level] | noise [level] | silence | wav <file>",
         "set what a capture endpoint records (a WAV file loops)", play},
        {"record", "<endpoint> <file.wav> [--seconds N] | <endpoint> --stop",
         "record what a render endpoint plays to a float32 WAV file", record},
        {"hold", "<endpoint> [--seconds N]", "hold an endpoint exclusively until killed (or for N seconds)", hold},
        {"glitch", "<endpoint> [discontinuity|timestamp-error] [--packets N]", "inject capture packet flags", glitch},
    };
}
