/*
 * Words and prints refusals: simFileRefusal picks its reason from what whatStandsAt finds at the
 * path, and reportSimRefusal prints a text the first time the process meets it.
 */
#include "platform/sim/sim_refusal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

void reportSimRefusal(const std::string& text) {
    static std::mutex reportedMutex;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(reportedMutex);
        // insert reports false for a text already seen. The lock ends before printing, so slow
        // output does not hold up other threads.
        if (!reported.insert(text).second) return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    std::fflush(stderr);
}

std::string whatStandsAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISLNK(st.st_mode)) return "a link";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    return "a file";
}

std::string simFileRefusal(const std::string& kind, const std::string& path, const std::string& verb, int error,
                           bool pipeWillDo) {
    const std::string what = whatStandsAt(path);
    // With pipeWillDo, a pipe is not misplaced, so the text for the error number is given instead.
    const bool misplaced = !what.empty() && what != "a file" && !(pipeWillDo && what == "a pipe");
    return "the simulated machine's " + kind + " " + path + " cannot be " + verb + " (" +
           (misplaced ? "it is " + what : std::string(std::strerror(error))) + ")";
}
