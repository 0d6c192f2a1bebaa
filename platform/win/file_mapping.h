#pragma once
// Named file mappings (shared memory between the engine and its worker
// children): POSIX shared-memory objects of exact size, mode 0600, whose names
// are taken from the sim root so separate simulated machines never meet.
#include "platform/win/handles.h"

constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
constexpr DWORD PAGE_READWRITE = 0x04;

struct SECURITY_ATTRIBUTES;

// Creates (or opens, with ERROR_ALREADY_EXISTS) a named mapping of the given size.
// The creator unlinks the name when its last handle closes. One at the name
// that is another user's, open to others or of another size is refused:
// null with ERROR_ACCESS_DENIED, after a line on standard error naming it.
HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* attrs, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name);
// Null with ERROR_FILE_NOT_FOUND when no such mapping exists, and with
// ERROR_ACCESS_DENIED, after the line, when it is refused as above.
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
// The narrow forms take the name in the "ANSI" page (platform/win/text.h).
HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attrs, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// bytes 0 maps the whole object.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(const void* view);
