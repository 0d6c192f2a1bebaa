#pragma once
// The desktop's top-level windows, as a watch over other processes sees them.
// On this platform they are the X server's top-level windows on $DISPLAY: a
// window is visible while it is mapped and viewable, and its process is the
// one its _NET_WM_PID names. With no display there are no windows.
#include "platform/win/types.h"

struct HWND__;
using HWND = HWND__*;
using LPARAM = intptr_t;
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lParam);

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// Calls back once per top-level window, in stacking order from the bottom,
// until the callback returns FALSE.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam);
BOOL IsWindowVisible(HWND window);
BOOL GetWindowRect(HWND window, RECT* rect);
// The thread id is not known here and reads 0; the process id is written when asked.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);
// Copies at most size - 1 units and a terminator; returns the units copied.
int GetWindowTextW(HWND window, LPWSTR text, int size);
