#pragma once
// Opens the virtual bus driver's control device for reading and writing.
// Returns null with the Windows error in GetLastError when it cannot be
// opened (the driver is not installed).
#include "platform/win/handles.h"

HANDLE openControlDevice();
