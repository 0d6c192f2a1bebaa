#pragma once
// The engine program's life: the start-up order, the single-instance guard,
// the main loop that waits for a stop, and the ordered shut-down.

// Everything after the crash handlers and the worker dispatch; returns the exit code.
int runEngine(int argc, char** argv);
