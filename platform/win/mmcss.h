#pragma once
// The multimedia class scheduler's thread characteristics ("Pro Audio" for the
// mix thread) and the thread priority used when they are refused.
#include "platform/win/handles.h"

constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Null with the Windows error when refused: an unknown task name, or a refusal
// injected by the simulated machine (platform/sim/mmcss_faults.h). A joined
// task, or THREAD_PRIORITY_HIGHEST and above, runs the thread in the machine's
// real-time class where it grants one (platform/sim/thread_scheduling.h);
// leaving restores the thread's earlier class.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, DWORD* taskIndex);
BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle);

// The calling thread's pseudo handle; the priority calls accept only it.
HANDLE GetCurrentThread();
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// The task the calling thread runs in, empty when none (for tests).
WideString currentMmcssTask();
