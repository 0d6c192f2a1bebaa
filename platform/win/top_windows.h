#pragma once
// The desktop's top-level windows, as a watch over other processes sees them.
// On this platform they are the X server's top-level windows on $DISPLAY: a
// window is visible while it is mapped and viewable, and its process is the
// one its _NET_WM_PID names. With no display there are only the simulated
// applications' windows (windows_enum.h), which are listed first.
#include "platform/win/types.h"
#include "platform/win/windows_enum.h"

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

BOOL IsWindowVisible(HWND window);
BOOL GetWindowRect(HWND window, RECT* rect);
// Copies at most size - 1 units and a terminator; returns the units copied.
int GetWindowTextW(HWND window, LPWSTR text, int size);
