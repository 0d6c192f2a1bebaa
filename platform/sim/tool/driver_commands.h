#pragma once
// The `vocari-sim driver ...` command group: install or remove the virtual
// driver, legacy mode, clock error, injected faults, play into a source lane,
// record a bus lane to WAV, lane positions and counters, the request log.
#include <iosfwd>
#include <string>
#include <vector>

// args are the words after "driver"; returns the process exit code.
int runDriverCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
void printDriverCommandUsage(std::ostream& out);
