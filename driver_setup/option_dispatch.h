#pragma once
// The tool's entry point: picks the command from the first argument, checks
// elevation where the driver calls need it, sets up COM for the format
// commands and returns the process exit code.
#include <vector>

#include "platform/win/types.h"

// args[0] is the program; setup is the run's context (its payload folder).
class DriverSetup;
int runDriverSetup(const std::vector<WideString>& args, DriverSetup& setup);
// The same with the context of the running program (the wmain of the tool).
int runDriverSetup(const std::vector<WideString>& args);
void printUsage();
