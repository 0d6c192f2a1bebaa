#pragma once
// The system folder, where the system's own programs (regsvr32.exe) live. On
// the simulated machine it is the "system32" folder of the sim root
// (platform/sim/system_folder.cpp).
#include "platform/win/types.h"

// Returns the characters copied without the terminator, or the size needed
// (with the terminator) when the buffer is too small; 0 on failure.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
