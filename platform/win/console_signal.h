#pragma once
// Ctrl+C and a termination request (SIGINT, SIGTERM) as the C runtime's
// one-shot signal() gives them on Windows: the first stops the program in
// its own order, and any after it ends the process at once.
//
// The main thread holds them before it starts any other thread, so every
// thread inherits them blocked, and its loop takes one synchronously: no
// handler runs on whichever thread the kernel picked, where a wait that
// defers handlers (an instrumented build's) could keep it from the loop.

// Blocks them on the calling thread and on every thread it starts from then on.
void holdConsoleSignals();
// Waits up to `ms` for one; true when it came. The next one ends the process.
bool takeConsoleSignal(int ms);
