// vocari-sim commands for applications and their audio sessions.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "platform/sim/session_player.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_icon.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/tool/generator_words.h"
#include "platform/sim/tool/option_values.h"
#include "platform/sim/tool/sim_command.h"

namespace {

// The largest value a DWORD holds. Checking against it before each cast means a larger number is
// refused instead of wrapping round to another process's id.
constexpr int64_t kMaxPid = 0xFFFFFFFFLL;

// On failure the message is already written and pid is left untouched, so callers just return
// their exit code. Zero is refused: the range starts at 1.
bool readPid(const std::string& text, DWORD& pid, std::ostream& err) {
    int64_t value = 0;
    if (!readWholeNumber(text, 1, kMaxPid, value)) {
        refuseValue("pid", "a process id from 1 to " + std::to_string(kMaxPid), text, err);
        return false;
    }
    pid = DWORD(value);
    return true;
}

// Like readPid, it writes the refusal itself and leaves the exit code to the caller.
bool readState(const std::string& text, AudioSessionState& state, std::ostream& err) {
    if (audioSessionStateOf(text, state)) return true;
    refuseValue("state", "active, inactive or expired", text, err);
    return false;
}

// Every value of an option that may be given more than once, in order.
std::vector<std::string> optionValues(const SimArgs& args, const std::string& name) {
    std::vector<std::string> values;
    // Stopping one short of the end means an option that comes last, with no value after it, is
    // ignored. The inner ++i steps over the value, so a value is never taken for an option:
    // "--window --window --window B" yields "--window" and "B".
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) values.push_back(args[++i]);
    return values;
}

int appStart(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    if (pos.size() != 2) {
        err << "usage: vocari-sim app-start <pid> <exe path> [--window T] [--tool-window T] [--owned-window T]"
               " [--app-id ID] [--apps-name N] [--elevated] [--description D] [--icon #rrggbb]\n";
        return 2;
    }
    // Words and icon colour are checked before startSimApp, so a refused command starts no
    // process.
    SimApp app;
    if (!readPid(pos[0], app.pid, err)) return 2;
    app.image = pos[1];
    app.appModelId = optionValue(args, "--app-id", "");
    app.appsFolderName = optionValue(args, "--apps-name", "");
    app.elevated = hasFlag(args, "--elevated");
    // The two flags mark a tool window and an owned window. Windows are added kind by kind, not in
    // the order typed: "--tool-window A --window B" gives B first, then A. Within one kind the
    // typed order holds.
    for (const auto& t : optionValues(args, "--window")) app.windows.push_back({t, false, false});
    for (const auto& t : optionValues(args, "--tool-window")) app.windows.push_back({t, true, false});
    for (const auto& t : optionValues(args, "--owned-window")) app.windows.push_back({t, false, true});
    SimExecutable exe;
    exe.description = optionValue(args, "--description", "");
    exe.iconColor = optionValue(args, "--icon", "");
    if (!exe.iconColor.empty()) {
        // The icon made here is thrown away. It serves to test the colour before the process is
        // started, when refusing it still has no effect on the machine.
        SimIcon probe;
        if (!makeSimIcon(exe.iconColor, probe)) return refuseValue("--icon", "a colour #rrggbb", exe.iconColor, err);
    }
    if (int rc = report(startSimApp(app), err)) return rc;
    // The description and icon belong to the executable's path, not to the pid. With neither
    // option given the call is skipped, so this command does not store an empty description for
    // that path.
    if (!exe.description.empty() || !exe.iconColor.empty())
        if (int rc = report(describeSimExecutable(app.image, exe), err)) return rc;
    out << "process " << app.pid << " runs " << app.image << "\n";
    return 0;
}

int appStop(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    DWORD pid = 0;
    // The count is tested first because pos[0] does not exist when no word was given.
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
    // An endpoint that does not resolve exits with 1, and words that cannot be read exit with 2.
    // The endpoint is looked up first, so its error is the one shown when both it and the pid are
    // bad.
    const std::string endpoint = resolveAnyEndpoint(pos[0], err);
    if (endpoint.empty()) return 1;
    DWORD pid = 0;
    if (!readPid(pos[1], pid, err)) return 2;
    // Sessions open as active unless --state says otherwise. The default word passes through
    // readState like a typed one.
    AudioSessionState state = AudioSessionStateActive;
    if (!readState(optionValue(args, "--state", "active"), state, err)) return 2;
    // Only a running process opens a session: one stored under an id nothing
    // runs under would let session-play feed it as that process.
    std::string image;
    if (!simProcessImage(pid, image)) {
        err << "no process " << pid << " runs\n";
        return 1;
    }
    // Filled in by openAudioSession and printed below. It is the number that session-state,
    // session-close and session-move take: after "session 7", the command "session-close 7"
    // removes it.
    uint64_t serial = 0;
    if (int rc = report(openAudioSession(endpoint, pid, state, &serial, hasFlag(args, "--system-sounds"),
                                         optionValue(args, "--display-name", "")),
                        err))
        return rc;
    out << "session " << serial << "\n";
    return 0;
}

int sessionState(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    int64_t serial = 0;
    AudioSessionState state = AudioSessionStateActive;
    // The size test must come first, since it guards pos[0]. Serials are unsigned, but
    // readWholeNumber works in int64_t, hence the bound INT64_MAX; a value from 1 up to it casts
    // to uint64_t unchanged.
    if (pos.size() != 2 || !readWholeNumber(pos[0], 1, INT64_MAX, serial)) {
        err << "usage: vocari-sim session-state <session> active|inactive|expired\n";
        return 2;
    }
    if (!readState(pos[1], state, err)) return 2;
    // The serial alone identifies the session, so no endpoint is asked for.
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

int sessionMove(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    int64_t serial = 0;
    if (pos.size() != 2 || !readWholeNumber(pos[0], 1, INT64_MAX, serial)) {
        err << "usage: vocari-sim session-move <session> <endpoint>\n";
        return 2;
    }
    // The new endpoint is resolved before the move, so a name that is not found leaves the session
    // where it is.
    const std::string endpoint = resolveAnyEndpoint(pos[1], err);
    if (endpoint.empty()) return 1;
    if (int rc = report(moveAudioSession(uint64_t(serial), endpoint), err)) return rc;
    out << "session " << serial << " moved to " << endpoint << "\n";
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
        // Declared inside the loop so that one session's image cannot carry over to the next. When
        // it stays empty the line simply ends without a path.
        std::string image;
        simProcessImage(s.pid, image);
        out << s.serial << " pid " << s.pid << " " << audioSessionStateName(s.state)
            << (s.systemSounds ? " system-sounds" : "") << (image.empty() ? "" : " " + image) << "\n";
    }
    return 0;
}

// Plays a tone as the process would into its session, following the session
// wherever it is moved, until killed or for --seconds.
int sessionPlay(const SimArgs& args, std::ostream& out, std::ostream& err) {
    const SimArgs pos = positionals(args);
    int64_t pid = 0;
    // Counts the pid, "sine" and up to two numbers, so two to four words. The pid is read as
    // int64_t and cast to DWORD later, which the kMaxPid bound makes lossless.
    if (pos.size() < 2 || pos.size() > 4 || pos[1] != "sine" || !readWholeNumber(pos[0], 1, kMaxPid, pid)) {
        err << "usage: vocari-sim session-play <pid> sine [Hz] [level] [--seconds N]\n";
        return 2;
    }
    SourceSpec tone;
    // The pid is left off, so the generator reader sees "sine" and what follows it: "42 sine 440
    // 0.5" passes on "sine 440 0.5".
    if (!readGeneratorWords("session-play", SimArgs(pos.begin() + 1, pos.end()), tone, err)) return kUsageExit;
    std::optional<double> seconds;
    // The flag is tested first because leaving --seconds out is allowed and means no time limit.
    // Once it is given, its value must lie between 0.001 and 86400 seconds, which is one day; an
    // empty result then means the value was refused.
    if (hasFlag(args, "--seconds") &&
        !(seconds = decimalOption(args, "--seconds", "", DecimalRange{0.001, 86400.0, "a number of seconds"}, err)))
        return kUsageExit;
    // Without a session the tone would play into nothing, for good.
    if (audioSessionsOfProcess(DWORD(pid)).empty()) {
        std::string image;
        // Separates the two reasons for finding no session, a pid that nothing runs under and a
        // running process that has not opened one, so the user knows whether app-start or
        // session-open comes next.
        if (!simProcessImage(DWORD(pid), image))
            err << "no process " << pid << " runs, and none has an audio session under that id\n";
        else
            err << "process " << pid << " has no audio session to play into\n";
        return 1;
    }
    SessionPlayer player(DWORD(pid), tone);
    if (!player.ok()) return report(player.error(), err);
    // endl flushes the line before the loop begins. Otherwise a script reading through a pipe
    // might not see it until the tone ends.
    out << "pid " << pid << " plays sine " << tone.frequency << " Hz into its session" << std::endl;
    // Without --seconds the limit is 1e9 seconds, over 31 years, which stands in for "until
    // killed". The double keeps fractions, so 0.25 lasts a quarter of a second, and the steady
    // clock is not moved by changes to the wall clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds.value_or(1e9));
    // The player is fed from this thread, about every 10 ms. A sleep may last longer than asked,
    // so the gaps between pumps vary and the end can come slightly late.
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        player.pump();
    }
    return 0;
}

}  // namespace

// The first word of each entry is what the user types, and the last is the handler that runs. The
// help text is kept apart from the handlers' own usage lines, so an option that is added or
// renamed must be changed in both places.
std::vector<SimCommand> sessionCommands() {
    return {
        {"app-start",
         "<pid> <exe path> [--window T] [--tool-window T] [--owned-window T] [--app-id ID] [--apps-name N] "
         "[--elevated] [--description D] [--icon #rrggbb]",
         "run a simulated application under a process id, with its windows, identity and icon", appStart},
        {"app-stop", "<pid>", "end a simulated application; its audio sessions expire", appStop},
        {"session-open", "<endpoint> <pid> [--state active|inactive|expired] [--system-sounds] [--display-name N]",
         "open an audio session of a running process on an endpoint; prints its number", sessionOpen},
        {"session-state", "<session> active|inactive|expired", "change an audio session's state", sessionState},
        {"session-close", "<session>", "take an audio session off its endpoint", sessionClose},
        {"session-move", "<session> <endpoint>", "move an audio session's stream to another endpoint", sessionMove},
        {"sessions", "<endpoint>", "list an endpoint's audio sessions", sessions},
        {"session-play", "<pid> sine [Hz] [level] [--seconds N]",
         "play a tone into the process's audio session until stopped (or for N seconds); it follows the session "
         "when it moves", sessionPlay},
    };
}
