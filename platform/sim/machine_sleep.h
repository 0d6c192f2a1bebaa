#pragma once
// The simulated machine going to sleep and waking: the time slept moves the
// tick count (GetTickCount64) of every process on the machine on, while the
// unbiased interrupt time, which leaves sleep out, stays where it was.
#include <cstdint>

// Both throw SimRefusal, naming the file or lock, when the change cannot be made.
void simulateMachineSleep(uint64_t milliseconds);
void clearMachineSleep();
// Milliseconds the machine slept since its sleeps were last cleared.
uint64_t machineSleptMs() noexcept;
