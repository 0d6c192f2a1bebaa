#include "tests/server/headless_browser.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

std::string describeExit(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return "chromium exited with status " + std::to_string(info.si_status);
    return "chromium ended by signal " + std::to_string(info.si_status);
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::string& folder,
                                 std::function<void(const std::string&)> onExit)
    : logPath(folder + "/chromium.log") {
    // Root in CI needs --no-sandbox; a fresh profile keeps runs apart; the rest
    // keeps the browser from reaching beyond localhost or using a GPU.
    std::vector<std::string> args = {kChromium,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--no-first-run",
                                     "--user-data-dir=" + folder + "/profile",
                                     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int failed = posix_spawn(&pid, kChromium, &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (failed) {
        pid = -1;
        onExit(std::string("chromium could not start: ") + kChromium + ": " + std::to_string(failed));
        return;
    }
    // The watcher leaves the ended browser unreaped: until the destructor reaps
    // it, its id cannot be given to another process, so the group kill below
    // never reaches a stranger that took the number over.
    watcher = std::thread([this, onExit = std::move(onExit)] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        onExit(describeExit(info));
    });
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    watcher.join();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string HeadlessBrowser::log() const {
    std::ifstream in(logPath);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
