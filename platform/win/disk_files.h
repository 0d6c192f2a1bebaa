#pragma once
// Ordinary files: CreateFileW opens them (device_io.h), ReadFile reads them
// (process_launch.h), and these calls size, flush, rename and delete them.
// Share modes span processes: an open that shares nothing holds the file
// exclusively, and any other open of it fails with ERROR_SHARING_VIOLATION
// while it does (and the other way round). Only ordinary files open: a
// folder, a pipe or a device fails with ERROR_ACCESS_DENIED, at once, never
// waiting on a pipe for its other end. An open that asks for no access
// (0) only queries: it needs no right to the file and no share mode refuses
// it, as Windows applies share modes to reading, writing and deleting only.
// Drive-letter paths ("C:\...") are files of the simulated machine's drives;
// every other path is a path here.
#include <cstdio>
#include <string>

#include "platform/win/clock.h"
#include "platform/win/device_io.h"
#include "platform/win/handles.h"

constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_STOPPED_ON_SYMLINK = 681;

// CreateFileW's flag to open the name itself rather than what a link there
// leads to. Only ordinary files open here, so a link at the name is refused
// with ERROR_STOPPED_ON_SYMLINK, and no file is ever created through one.
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Which file a handle holds (volume and file index name it; two handles with
// both equal hold the same file) and how many names it still has, 0 once
// it was deleted.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
BOOL FlushFileBuffers(HANDLE file);
// Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);
BOOL DeleteFileW(LPCWSTR path);
// FALSE with ERROR_ALREADY_EXISTS or ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* attributes);

// The C runtime's shared-mode open and its last system error, which the
// runtime's file calls set to the Windows error of a failed system call. A
// mode with "x" ("wbx") creates the file afresh and fails with
// ERROR_FILE_EXISTS when anything, a link too, already has the name.
// A mode of "a" appends to an ordinary file, made when absent; a link at
// the name is refused like a folder or a pipe (ERROR_ACCESS_DENIED).
constexpr int _SH_DENYNO = 0x40;
FILE* _wfsopen(LPCWSTR path, LPCWSTR mode, int shareFlag);
void _set_doserrno(unsigned long value);
unsigned long _get_doserrno_value();
// Runtime file calls that record their failures in the last system error.
size_t crtWrite(const void* bytes, size_t count, FILE* file);
int crtClose(FILE* file);

// The Windows error nearest to a failed file call's errno.
DWORD windowsErrorOf(int err);
// The path in this machine's form: a drive path mapped to its simulated
// drive, any other path converted as it is. False when it cannot be a path.
bool localPathOf(LPCWSTR path, std::string& out);
// ReadFile's half for an ordinary file; false when `file` is none.
bool isDiskFile(HANDLE file);
BOOL readDiskFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read);
