/*
 * Starts the vocari-sim binary as a child process and hands its output back through pipes. Both
 * ways of running it go through spawnTool: runSimTool drains standard output and error to their
 * end and then reaps the child, while RunningTool keeps the child alive and reads its output line
 * by line on demand. The caller of spawnTool owns the returned pid and read ends, so it must close
 * and wait for them.
 */
#include "tests/platform/tool_runner.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace {

// errFd null: standard error stays the test's own.
int spawnTool(const std::vector<std::string>& args, int& outFd, int* errFd = nullptr) {
    std::string exe = std::string(VOCARI_BIN_DIR) + "/vocari-sim";
    std::vector<char*> argv;
    argv.push_back(exe.data());
    // argv needs writable strings, and its pointers lead into this copy, which must stay unchanged
    // until posix_spawn returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2], errFds[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other spawned tools; the dup2 copies on 1 and 2
    // survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    if (errFd && pipe2(errFds, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (errFd) posix_spawn_file_actions_adddup2(&actions, errFds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, its reads would never see end of file.
    close(fds[1]);
    if (errFd) close(errFds[1]);
    if (rc != 0) {
        close(fds[0]);
        if (errFd) close(errFds[0]);
        return -1;
    }
    outFd = fds[0];
    if (errFd) *errFd = errFds[0];
    return pid;
}

}  // namespace

ToolRun runSimTool(const std::vector<std::string>& args) {
    ToolRun run;
    int outFd = -1, errFd = -1;
    int pid = spawnTool(args, outFd, &errFd);
    if (pid < 0) return run;
    // Both pipes at once, so a tool filling one never waits on the other.
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* into[2] = {&run.output, &run.errors};
    for (int open = 2; open > 0;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            for (auto& q : p)
                if (q.fd >= 0) close(q.fd);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            close(p[i].fd);
            p[i].fd = -1;
            --open;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal gives -1, the same as one that never started.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

RunningTool::RunningTool(const std::vector<std::string>& args) { pid = spawnTool(args, outFd); }

bool RunningTool::waitForLine(const std::string& prefix) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && outFd >= 0) {
        for (size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
            std::string line = buffered.substr(0, nl);
            // Lines are consumed as they are checked; those after a match stay buffered for the
            // next call.
            buffered.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0) return true;
        }
        pollfd p{outFd, POLLIN, 0};
        // Short waits let the loop recheck the 5 s deadline while the tool is silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[1024];
        ssize_t n = read(outFd, buf, sizeof buf);
        if (n <= 0) return false;
        buffered.append(buf, static_cast<size_t>(n));
    }
    return false;
}

void RunningTool::stop() {
    // The guard lets stop() run again from the destructor, and kill with -1 would signal every
    // process it may reach.
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    if (outFd >= 0) close(outFd);
    outFd = -1;
}
