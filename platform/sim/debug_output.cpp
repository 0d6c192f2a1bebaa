#include "platform/sim/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/sim/sim_root.h"
#include "platform/win/debug_output.h"

namespace {

std::string debugOutputPath() { return simPath("debug-output.log"); }

}  // namespace

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    int fd = ::open(debugOutputPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per call keeps lines of concurrent writers whole.
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
    ::close(fd);
}

std::vector<std::string> debugOutputLines() {
    std::ifstream in(debugOutputPath(), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void clearDebugOutput() { ::unlink(debugOutputPath().c_str()); }
