// vocari-sim commands for the audio itself: sources, taps, exclusive holders, glitches.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/sim/call_log.h"
#include "platform/sim/exclusive_hold.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/wav_file.h"
#include "platform/sim/tool/generator_words.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"
#include "platform/win/audio_client.h"

namespace {

// How long a command waits: anything from a millisecond to a day.
const DecimalRange kAudioSeconds{0.001, 86400.0, "a number of seconds"};
const WholeRange kPackets{1, 1000, "a packet count"};

// A path goes into the machine's description and is opened by other processes, whose working
// folder may differ, so it is made absolute first. Dots are resolved as text: "../a.wav" given in
// /home/x becomes /home/a.wav.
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
    if (namesGenerator(s.type)) {
        // The words handed over begin with the generator's name, so its frequency and level follow
        // from index 1.
        if (!readGeneratorWords("play " + s.type, SimArgs(pos.begin() + 1, pos.end()), s, err)) return kUsageExit;
    } else if (s.type == "wav") {
        if (pos.size() < 3) {
            err << "play wav needs a file\n";
            return 2;
        }
        s.path = absolute(pos[2]);
        WavData wav;
        std::string error;
        // The file is read only to prove that it can be; the samples are dropped. A missing or
        // malformed file is thus reported here, before the endpoint's source changes.
        if (!readWav(s.path, wav, error)) return report(error, err);
    } else {
        err << "unknown source " << s.type << "\n";
        return 2;
    }
    if (int rc = report(setEndpointSource(id, s), err)) return rc;
    out << "playing " << s.type << (s.path.empty() ? "" : " " + s.path) << " into " << id << "\n";
    return 0;
}

// Why a recording could not be written to path, or empty when it could.
std::string unwritableReason(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as no folder instead of
    // throwing.
    if (!std::filesystem::is_directory(folder, ec)) return "no folder " + folder.string();
    // Creating a file needs write permission on the folder and search permission to reach names
    // inside it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return folder.string() + " cannot be written";
    return "";
}

// Frames in a finished tap: its writer (whichever process plays the endpoint)
// closes it on its next period once it sees the tap cleared, which may take a
// moment on a busy machine.
uint64_t framesRecorded(const std::string& path) {
    constexpr auto kWriterCloseWait = std::chrono::seconds(2);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No file means that no writer ever opened the tap, so there is nothing to wait for.
    if (fd < 0) return 0;
    const auto giveUp = std::chrono::steady_clock::now() + kWriterCloseWait;
    // The shared lock is refused while the writer still holds its own, so getting it means the
    // file is finished. It is tried every 10 ms for up to 2 seconds; after that the file is read
    // as it stands.
    while (flock(fd, LOCK_SH | LOCK_NB) != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
    WavData wav;
    std::string error;
    return readWav(path, wav, error) ? wav.frames() : 0;
}

// Starts a tap, stops one, or does both around a wait. The tap belongs to the machine and not to
// this process, so without --seconds the command returns while recording goes on, and a later
// --stop ends it.
int record(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    bool stop = hasFlag(args, "--stop");
    // With --stop only the endpoint may be named; otherwise a file must follow it.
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
    std::optional<double> seconds;
    // The flag is tested first because an empty result has two meanings: without --seconds it is
    // no time limit, with it the value was refused. "--seconds" as the last word reads as an empty
    // text.
    if (hasFlag(args, "--seconds") && !(seconds = decimalOption(args, "--seconds", "", kAudioSeconds, err)))
        return kUsageExit;
    std::string path = absolute(pos[1]);
    // Checked before the old file is removed, so a recording that could not be written does not
    // cost the user the previous one.
    if (std::string reason = unwritableReason(path); !reason.empty())
        return report("cannot record " + id + " to " + path + ": " + reason, err);
    // The recording replaces the file, so whatever is there afterwards was recorded now.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (int rc = report(setEndpointTap(id, path), err)) return rc;
    if (!seconds) {
        out << "recording " << id << " to " << path << " until vocari-sim record <endpoint> --stop\n";
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
    if (int rc = report(setEndpointTap(id, ""), err)) return rc;
    // Can only be judged after the tap is cleared, because the writer finishes the file then. Zero
    // frames covers both a file that is absent and one that holds no sound.
    if (framesRecorded(path) == 0)
        return report("nothing was recorded from " + id + ": no running process played into it or could write " + path,
                      err);
    out << "recorded " << id << " to " << path << "\n";
    return 0;
}

// The hold lasts as long as this process keeps holdLock in scope, so the command has to stay in
// the foreground for the whole time.
int hold(const SimArgs& args, std::ostream& out, std::ostream& err) {
    SimArgs pos = positionals(args);
    if (pos.size() != 1) {
        err << "usage: vocari-sim hold <endpoint> [--seconds N]\n";
        return 2;
    }
    std::string id = resolveEndpoint(pos[0], err);
    if (id.empty()) return 1;
    std::optional<double> seconds;
    if (hasFlag(args, "--seconds") && !(seconds = decimalOption(args, "--seconds", "", kAudioSeconds, err)))
        return kUsageExit;
    ExclusiveHold holdLock;
    std::string refusal;
    // An empty refusal means that somebody else has the endpoint; any other text is the reason as
    // given.
    if (!holdLock.acquire(id, &refusal))
        return report(refusal.empty() ? "endpoint " + id + " is held already" : refusal, err);
    logSimCall("hold exclusive endpoint=" + id);
    // Flushed at once, so a script that reads the output through a pipe learns that the hold is in
    // place before the long wait.
    out << "holding " << id << std::endl;
    if (!seconds) {
        for (;;) pause();  // until a signal ends the process; the kernel drops the lock
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
    // Written while the lock is still held; it is let go when holdLock leaves scope at the return.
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
    // Any word but timestamp-error gets the discontinuity flag here; the check that follows
    // refuses unknown words before the flag is used.
    DWORD flags = kind == "timestamp-error" ? AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR : AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    if (kind != "discontinuity" && kind != "timestamp-error") {
        err << "unknown glitch " << kind << "\n";
        return 2;
    }
    // Without the option one packet is marked.
    auto packets = wholeOption(args, "--packets", "1", kPackets, err);
    if (!packets) return kUsageExit;
    if (int rc = report(injectGlitch(id, flags, static_cast<uint32_t>(*packets)), err)) return rc;
    out << "glitch " << kind << " x" << *packets << " on " << id << "\n";
    return 0;
}

}  // namespace

// The usage texts here serve the help list; each command prints its own fuller usage line when its
// words do not fit, so a change of arguments touches both.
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
