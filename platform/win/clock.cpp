/*
 * Draws the tick count, the performance counter and Sleep from one source, qpcNow, so an installed
 * test clock governs them together; monotonicQpcNow stays on the real counter.
 */
#include "platform/win/clock.h"

#include <time.h>

#include <cerrno>

#include "platform/sim/machine_sleep.h"
#include "platform/sim/test_clock.h"

LONGLONG monotonicQpcNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // One tick is 100 ns: 2 s and 500 ns give 20000005.
    return static_cast<LONGLONG>(ts.tv_sec) * kQpcFrequency + ts.tv_nsec / 100;
}

LONGLONG qpcNow() { return TestClock::installed() ? TestClock::now() : monotonicQpcNow(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
    if (!counter) return FALSE;
    counter->QuadPart = qpcNow();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = kQpcFrequency;
    return TRUE;
}

// 10000 ticks make a millisecond; the slept time is added because the counter leaves it out.
ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(qpcNow() / 10'000) + machineSleptMs(); }

BOOL QueryUnbiasedInterruptTime(ULONGLONG* unbiasedTime) {
    if (!unbiasedTime) return FALSE;
    *unbiasedTime = static_cast<ULONGLONG>(qpcNow());
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (TestClock::installed()) {
        TestClock::sleepUntil(qpcNow() + LONGLONG(milliseconds) * (kQpcFrequency / 1000));
        return;
    }
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L};
    // nanosleep puts the time left back into ts, so an interrupted sleep goes on for the rest
    // only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
