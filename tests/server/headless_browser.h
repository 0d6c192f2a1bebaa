#pragma once
// Headless Chromium for the browser tests: one page, a fresh profile, its own
// process group (so every helper process ends with it). Its exit is reported,
// so a test waiting on the page stops waiting once the browser is gone.
#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

class HeadlessBrowser {
public:
    // Opens url; profile and log live under folder. onExit runs on a watcher
    // thread with how the browser ended, also when this object ends it.
    HeadlessBrowser(const std::string& url, const std::string& folder, std::function<void(const std::string&)> onExit);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Chromium's own standard error, for failure messages.
    std::string log() const;

private:
    pid_t pid = -1;
    std::string logPath;
    std::thread watcher;
};
