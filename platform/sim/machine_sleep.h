#pragma once
// The simulated machine going to sleep and waking, for this process: the
// time slept moves the tick count (GetTickCount64) on, while the unbiased
// interrupt time, which leaves sleep out, stays where it was.
#include <cstdint>

void simulateMachineSleep(uint64_t milliseconds);
void clearMachineSleep();
// Milliseconds slept since the process started (or since the last clear).
uint64_t machineSleptMs() noexcept;
