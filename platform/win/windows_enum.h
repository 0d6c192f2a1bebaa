#pragma once
// Top-level windows: enumeration in z-order, their titles, extended styles,
// owners and processes. The simulated machine's windows belong to its
// simulated applications (platform/sim/sim_processes.h).
#include <cstdint>

#include "platform/win/types.h"

struct HWND__;
using HWND = HWND__*;
using LPARAM = intptr_t;
using LONG_PTR = intptr_t;
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM param);

constexpr int GWL_EXSTYLE = -20;
constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x80;
constexpr UINT GW_OWNER = 4;

BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);
int GetWindowTextLengthW(HWND window);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
HWND GetWindow(HWND window, UINT command);
// The thread id (non-zero) or 0 for a window that does not exist.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);
