#pragma once
// The simulated applications' top-level windows, which the window calls list
// beside the X server's real ones (a plugin's dialog in a scan child).
#include <string>

#include "platform/win/windows_enum.h"

bool isSimWindow(HWND window);
// Calls back once per simulated window; false when the callback stopped it.
bool enumSimWindows(WNDENUMPROC callback, LPARAM param);
std::string simWindowTitle(HWND window);
DWORD simWindowThreadProcessId(HWND window, DWORD* processId);
