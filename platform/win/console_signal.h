#pragma once
// The C runtime's signal() with Windows' semantics: the handler serves one
// signal, after which the signal is back at its default action (so a second
// Ctrl+C during a slow shut-down ends the process at once).
using ConsoleSignalHandler = void (*)(int);
void installOneShotSignal(int signalNumber, ConsoleSignalHandler handler);
