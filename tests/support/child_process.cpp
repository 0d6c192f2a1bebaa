/*
 * Runs a program as a child process and keeps its output in two temporary files. The constructor
 * builds the environment and starts the child, wait collects the exit status, and the destructor
 * kills a child that was not yet collected and deletes the files. The reaped flag ties these
 * together: once the child has been collected, its process number may belong to another process.
 */
#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The process number keeps parallel test programs apart and the counter keeps files apart within
// one. It rises per file, so the first child gets 0 for its output and 1 for its errors.
std::string captureName(const char* kind) {
    static std::atomic<int> counter{0};
    return "/tmp/vocari-child-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + kind;
}

}  // namespace

std::string builtProgram(const std::string& name) { return std::string(VOCARI_BIN_DIR) + "/" + name; }

ChildProcess::ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env)
    : outPath(captureName("out")), errPath(captureName("err")) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        // Splits at the first equals sign, so "A=b=c" keeps "b=c" as its value.
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) {
        if (v == "\x01unset") merged.erase(k);
        else merged[k] = v;
    }
    std::vector<std::string> envStrings;
    for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    // These pointers reach into envStrings and args, so neither may change until the spawn is
    // done. Both arrays must end with a null pointer.
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With files instead of pipes, the child never blocks on a full pipe, and its output can be
    // read while it runs or after it ends.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Gives back the error number itself instead of setting errno, and takes args[0] as a path
    // without searching PATH.
    const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
}

ChildProcess::~ChildProcess() {
    if (!reaped && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    unlink(outPath.c_str());
    unlink(errPath.c_str());
}

void ChildProcess::signal(int sig) const { kill(child, sig); }

bool ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Asks without blocking, and before the deadline is looked at, so even a zero timeout
        // notices a child that has already ended.
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) {
            reaped = true;
            if (WIFEXITED(status)) code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) {
                signalled = WTERMSIG(status);
                // A child ended by signal 9 reports 137.
                code = 128 + signalled;
            }
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The exit code stays -1 and no signal is recorded here, so killedBy(SIGKILL) is false
            // after a time-out.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            reaped = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::out() const { return readFile(outPath); }
std::string ChildProcess::err() const { return readFile(errPath); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads both files afresh each round, so text that arrives in pieces is found once it is
        // complete.
        if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
