#include "platform/sim/call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/sim/sim_root.h"
#include "platform/win/clock.h"

void logSimCall(const std::string& line) {
    std::string text = std::to_string(qpcNow()) + " pid=" + std::to_string(getpid()) + " " + line + "\n";
    int fd = open(simPath("calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: O_APPEND keeps lines of several processes whole.
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

std::vector<std::string> readSimCallLog() {
    std::vector<std::string> lines;
    std::ifstream in(simPath("calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void clearSimCallLog() { unlink(simPath("calls.log").c_str()); }
