#pragma once
// The performance counter: CLOCK_MONOTONIC counted at 10 MHz, identical in
// every process so that due times written by one are understood by another.
// A test may run this process on a manual counter instead (platform/sim/test_clock.h).
#include "platform/win/types.h"

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

constexpr LONGLONG kQpcFrequency = 10'000'000;

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// Milliseconds since an arbitrary start (the tick count), sleep included.
ULONGLONG GetTickCount64();
// Time since an arbitrary start in 100 ns units, leaving out the time the machine slept.
BOOL QueryUnbiasedInterruptTime(ULONGLONG* unbiasedTime);
void Sleep(DWORD milliseconds);
// Convenience for code that only wants the number.
LONGLONG qpcNow();
// CLOCK_MONOTONIC at 10 MHz, whichever counter this process runs on.
LONGLONG monotonicQpcNow();
