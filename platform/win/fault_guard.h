#pragma once
// Shared by the fatal-signal handler and runGuarded: the Windows status of a
// signal, the one-time handler installation, and the hand-over of a fault to
// the innermost guard of the faulting thread.
#include <signal.h>

#include "platform/win/fault.h"

DWORD statusForSignal(int sig);
void ensureFaultHandlers();
// Called first by the handler. Jumps back into the thread's innermost guard
// when its filter takes the fault; returns when there is no guard or the
// filter passes the fault on. Async-signal-safe.
void divertFaultToGuard(int sig, siginfo_t* info, void* context);
