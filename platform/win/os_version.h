#pragma once
// The operating system's version as the kernel reports it (RtlGetVersion,
// found at run time in the already loaded "ntdll.dll").
#include "platform/win/library_load.h"
#include "platform/win/module.h"
#include "platform/win/types.h"

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

using NTSTATUS = LONG;
using RtlGetVersionFn = NTSTATUS (*)(OSVERSIONINFOW*);
using FARPROC = void (*)();

// "ntdll.dll" and "kernel32.dll" are the simulated kernel's modules
// (GetModuleHandleW, library_load.h).
HMODULE simulatedSystemModule(LPCWSTR name);
// Only "RtlGetVersion" of ntdll and "GetApplicationUserModelId" of kernel32; null otherwise. The simulated kernel answers
// from the machine description's "os" section (major, minor, build), and fails
// with a non-zero status when that section says "versionUnavailable".
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
