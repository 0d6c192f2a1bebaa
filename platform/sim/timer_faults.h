#pragma once
// Refusals of the waitable-timer calls on demand, for this process: the
// high-resolution timer, the standard timer (each with the Windows error it
// reports; 0 clears) and a number of SetWaitableTimer calls.
#include "platform/win/types.h"

void injectHighResolutionTimerFailure(DWORD error);
void injectStandardTimerFailure(DWORD error);
void injectSetTimerFailures(uint32_t count, DWORD error);
void clearTimerFaults();

// Read by the timer calls: the error to fail with, 0 to go on.
DWORD highResolutionTimerFault();
DWORD standardTimerFault();
DWORD takeSetTimerFault();
