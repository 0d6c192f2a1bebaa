#pragma once
// The process's standard output and error as handles, written with WriteFile.
// The crash filter prints through them because a single descriptor write is
// safe inside a fault handler, where the C runtime's streams are not.
#include "platform/win/handles.h"

constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The handle lives as long as the process; closing it is harmless. Null for
// any other number.
HANDLE GetStdHandle(DWORD which);
// Writes all bytes or fails (a standard handle blocks until done). Accepts only
// the standard handles; any other fails with ERROR_INVALID_HANDLE.
BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void* overlapped);
