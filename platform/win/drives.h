#pragma once
// Drive letters and the kernel's device names behind them, the type of a
// drive, and the Windows folder. The simulated machine's drives are listed in
// machine.json's "drives" section (platform/sim/sim_drives.h).
#include "platform/win/types.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

// "C:\<NUL>D:\<NUL><NUL>"; returns the length without the final NUL, or the
// size needed when the buffer is too small.
DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer);
// deviceName "C:" gives "\Device\HarddiskVolume3<NUL><NUL>"; 0 with
// ERROR_FILE_NOT_FOUND for a letter that is not mapped.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxChars);
// rootPath "C:\" (with its backslash).
UINT GetDriveTypeW(LPCWSTR rootPath);
// "C:\Windows"; the length without terminator, or the size needed.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
