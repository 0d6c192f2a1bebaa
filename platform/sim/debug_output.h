#pragma once
// The simulated machine's debugger: every process and every copy of the
// platform layer appends to one file in the sim root, as every process's
// debugger output reaches one listener on Windows.
#include <string>
#include <vector>

// The text written so far, split at line feeds (a last unterminated line included).
std::vector<std::string> debugOutputLines();
void clearDebugOutput();
