#pragma once
// The engine program's life: the start-up order, the single-instance guard,
// the main loop that waits for a stop, and the ordered shut-down.
#include <atomic>

// Set by the console signal handler; read by the main loop.
extern std::atomic<bool> stopRequested;

// Everything after the crash handlers and the worker dispatch; returns the exit code.
int runEngine(int argc, char** argv);
// Handler of SIGINT and SIGTERM: sets stopRequested, nothing else.
void onConsoleSignal(int signalNumber);
