/*
 * Appends log lines to one file, each prefixed with the counter value from qpcNow and the process
 * id, and reads them back in order. A log that cannot be read gives an empty list.
 */
#include "platform/sim/call_log.h"

#include <unistd.h>

#include <sstream>

#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state_files.h"
#include "platform/win/clock.h"

void logSimCall(const std::string& line) {
    appendStateFile(simPath("calls.log"),
                    std::to_string(qpcNow()) + " pid=" + std::to_string(getpid()) + " " + line + "\n");
}

std::vector<std::string> readSimCallLog() {
    std::vector<std::string> lines;
    std::string text;
    if (!readStateFile(simPath("calls.log"), text)) return lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void clearSimCallLog() { unlink(simPath("calls.log").c_str()); }
