#pragma once
// Refusals of the waitable-timer calls on demand, for this process: the
// high-resolution timer, the standard timer (each with the Windows error it
// reports; 0 clears) and a number of SetWaitableTimer calls; and a machine
// too busy to fire timers on time, which holds the next fires back.
#include "platform/win/types.h"

void injectHighResolutionTimerFailure(DWORD error);
void injectStandardTimerFailure(DWORD error);
void injectSetTimerFailures(uint32_t count, DWORD error);
// The next `count` timer fires of the process come `ms` after their due time.
void injectLateTimerFires(uint32_t count, uint32_t ms);
void clearTimerFaults();

// Read by the timer calls: the error to fail with, 0 to go on.
DWORD highResolutionTimerFault();
DWORD standardTimerFault();
DWORD takeSetTimerFault();
// Milliseconds a fire that is due now is held back (consuming one), 0 to fire.
uint32_t takeLateTimerFire();
// Whether a held-back fire waits to be taken: a due time that has passed is
// not yet a signal while one does.
bool lateTimerFirePending();
