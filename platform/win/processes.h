#pragma once
// Looking at other processes by id: open one for limited queries, read its
// executable's path, and read when a process started. The simulated machine
// answers for the applications it runs (platform/sim/sim_processes.h); the
// engine's own process answers with its real start.
#include "platform/win/filetime.h"
#include "platform/win/handles.h"
#include "platform/win/types.h"

constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_NAME_WIN32 = 0;

// Null with ERROR_INVALID_PARAMETER when no such process runs. With SYNCHRONIZE
// in the access it opens a real process of this machine for waiting (the
// handle is signalled when it ends); otherwise a simulated application.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// size: in, the buffer's units; out, the units written without the
// terminator. FALSE with ERROR_INSUFFICIENT_BUFFER when the path does not fit.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, DWORD* size);
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
void GetSystemTimeAsFileTime(FILETIME* now);

// The real-process half of OpenProcess.
HANDLE openRealProcessForWait(DWORD processId);
