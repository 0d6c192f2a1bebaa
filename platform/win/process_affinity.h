#pragma once
// Which processors the process may run on, as Windows reports it for one
// processor group: bit n set for processor n (the first 64 only).
#include "platform/win/types.h"

using DWORD_PTR = uintptr_t;

// Only the handle of GetCurrentProcess (platform/win/fault.h) is answered: the
// processors the process was started on or later restricted to, and those of
// the machine. Any other handle: FALSE with ERROR_INVALID_HANDLE.
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask);
