#pragma once
// Application model identity of a packaged process. GetApplicationUserModelId
// is found at run time in the already loaded "kernel32.dll" (os_version.h's
// GetModuleHandleW and GetProcAddress), as older systems lack it.
#include "platform/win/handles.h"

constexpr LONG APPMODEL_ERROR_NO_APPLICATION = 15703;

// length: in, the buffer's units (terminator included); out, the units needed
// or written, terminator included. ERROR_INSUFFICIENT_BUFFER (122) when the
// buffer is too small, APPMODEL_ERROR_NO_APPLICATION for an unpackaged process.
using GetApplicationUserModelIdFn = LONG (*)(HANDLE process, UINT32* length, LPWSTR id);
