#pragma once
// The machine's real-time scheduling class behind the multimedia scheduler's
// tasks, the top thread priorities and the simulated machine's own clocks:
// SCHED_FIFO when this process may use it (RLIMIT_RTPRIO or CAP_SYS_NICE),
// else nothing.
#include <thread>

// Moves the calling thread to FIFO at `priority` (1..99, lowered to the
// process's RLIMIT_RTPRIO when that is all it holds). The policy the thread had
// before its first raise is kept for restoreCallingThread. False when the
// machine refuses; the thread then keeps running as it was.
bool raiseCallingThread(int priority);
// Returns the calling thread to the policy it had before its first raise.
void restoreCallingThread();
// The FIFO priority the calling thread was granted, 0 while it runs in the
// class it started with.
int grantedRealtimePriority();

// Moves a thread this process started for the simulated machine (a timer's
// or a device's clock) to FIFO at `level`, or back to the ordinary class (0);
// done by its starter, so it takes effect even before the thread first runs.
// False when refused.
bool setHelperThreadLevel(std::thread& thread, int level);

// Levels above every audio task and thread priority (26 at most): the
// hardware and the kernel's timers they stand in for are never held up by the
// threads they serve.
constexpr int kSimDeviceLevel = 27;

// Whether the machine description lets this process use the real-time class:
// its "scheduler" section's "realtime" false makes it behave as a process
// without the privilege (the calls still succeed, nothing is raised).
bool machinePermitsRealtime();
