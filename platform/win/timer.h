#pragma once
// Waitable timers: the mix thread's pacing clock. A timer is a waitable object
// that becomes signalled at its due time and, with a period, again every period;
// an auto-reset (synchronization) timer is reset by the wait it satisfies.
#include "platform/win/clock.h"
#include "platform/win/sync.h"

constexpr DWORD CREATE_WAITABLE_TIMER_MANUAL_RESET = 0x00000001;
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003;

using PTIMERAPCROUTINE = void (*)(void* arg, DWORD timerLowValue, DWORD timerHighValue);

// Null with the Windows error when the timer cannot be created (the simulated
// machine refuses on demand, platform/sim/timer_faults.h).
HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES* attrs, LPCWSTR name, DWORD flags, DWORD access);
HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attrs, BOOL manualReset, LPCWSTR name);

// dueTime negative: relative, in 100 ns units; zero or positive: due at once
// (absolute wall-clock due times are not used by this program). periodMs 0
// fires once. Completion routines are not supported (must be null).
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      void* completionArg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);
