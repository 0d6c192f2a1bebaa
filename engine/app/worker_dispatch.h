#pragma once
// The engine program is also the executable of its own worker children.
// dispatchWorkerMode runs first in main: it serves a worker option, refuses a
// worker-looking argument it cannot serve, or answers -1 (not a worker).
#include <string>
#include <vector>

constexpr int kNotAWorker = -1;

int dispatchWorkerMode(int argc, char** argv);

// Rebuilds every argument from the wide command line as exact UTF-8. Refuses
// (false, after a line on standard error) when the wide and narrow readings
// disagree or an argument is not valid Unicode, rather than guess at a path.
bool readArgsExactly(int argc, char** argv, std::vector<std::string>& out);
