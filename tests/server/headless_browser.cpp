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

std::string describeExit(int status) {
    if (WIFSIGNALED(status)) return "chromium ended by signal " + std::to_string(WTERMSIG(status));
    return "chromium exited with status " + std::to_string(WEXITSTATUS(status));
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
    watcher = std::thread([this, onExit = std::move(onExit)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        onExit(describeExit(status));
    });
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    watcher.join();
}

std::string HeadlessBrowser::log() const {
    std::ifstream in(logPath);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
