/*
 * Starts the helper program by posix_spawn with its descriptors, signals and process group set.
 * spawnChildStart collects the settings in a SpawnSettings, placeDescriptors lists the descriptor
 * moves, and the child carries them out in the order they were added before it runs the program.
 */
#include "platform/win/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {
// Descriptors are parked here before they move to their places, so that a
// source that happens to be another one's target is never overwritten first.
constexpr int kParked = 1000;

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

void placeDescriptors(posix_spawn_file_actions_t& actions, const ChildStartDescriptors& d) {
    // The index picks the parking place: command 1000, reply 1001, output 1002, error 1003. A -1
    // is passed over.
    const int sources[4] = {d.command, d.reply, d.quietStdio ? d.output : -1, d.quietStdio ? d.error : -1};
    for (int i = 0; i < 4; ++i)
        if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[i], kParked + i);
    if (d.quietStdio) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        for (int stream = 1; stream <= 2; ++stream) {
            if (sources[stream + 1] >= 0) posix_spawn_file_actions_adddup2(&actions, kParked + stream + 1, stream);
            else posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
        }
    }
    posix_spawn_file_actions_adddup2(&actions, kParked, 3);
    if (d.reply >= 0) posix_spawn_file_actions_adddup2(&actions, kParked + 1, 4);
    // Closes the parked copies and whatever else was inherited above the last place in use. dup2
    // leaves its copies open across exec, so a stray pipe end could keep the program from seeing
    // end of file when its creator closes.
    posix_spawn_file_actions_addclosefrom_np(&actions, d.reply >= 0 ? 5 : 4);
}
}  // namespace

pid_t spawnChildStart(const std::vector<std::string>& arguments, const ChildStartDescriptors& descriptors,
                      bool ownGroup) {
    SpawnSettings settings;
    placeDescriptors(settings.actions, descriptors);
    sigset_t none, piped;
    sigemptyset(&none);
    sigemptyset(&piped);
    sigaddset(&piped, SIGPIPE);
    // A signal mask and ignored signals pass through exec, so the child gets an empty mask and
    // SIGPIPE's default action whatever the caller has set.
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setsigdefault(&settings.attributes, &piped);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // 0 makes the child's own process id the group id.
        posix_spawnattr_setpgroup(&settings.attributes, 0);
    }
    posix_spawnattr_setflags(&settings.attributes, flags);

    static const std::string program = VOCARI_CHILD_START_PROGRAM;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
    if (error != 0) {
        // posix_spawn returns its error instead of setting errno.
        errno = error;
        return -1;
    }
    return pid;
}
