#pragma once
// The hosting children this process started, counted from /proc: a test's
// check that no child outlived what should have ended it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// This process's children by state: hosting children still running, and
// any child that ended and was never reaped.
struct HostingChildren {
    size_t live = 0, zombies = 0;
};

inline HostingChildren childrenOfThisProcess() {
    HostingChildren counted;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent != long(getpid())) continue;
        if (state == 'Z') {
            ++counted.zombies;
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (line.find("--run-") != std::string::npos) ++counted.live;
    }
    return counted;
}
