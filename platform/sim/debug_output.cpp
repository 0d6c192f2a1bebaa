/*
 * Collects debugger text in one file and splits it into lines on reading. Null text is ignored,
 * and a file that cannot be read gives no lines.
 */
#include "platform/sim/debug_output.h"

#include <unistd.h>

#include <sstream>

#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state_files.h"
#include "platform/win/debug_output.h"

namespace {

std::string debugOutputPath() { return simPath("debug-output.log"); }

}  // namespace

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    // No line feed is added, so successive calls build up one line until the text itself contains
    // a line feed.
    appendStateFile(debugOutputPath(), text);
}

std::vector<std::string> debugOutputLines() {
    std::vector<std::string> lines;
    std::string text;
    if (!readStateFile(debugOutputPath(), text)) return lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void clearDebugOutput() { ::unlink(debugOutputPath().c_str()); }
