#pragma once
// The process's own command line, environment and module path, read the way
// Windows hands them out (wide text, size-reporting buffers, last errors).
#include "platform/win/types.h"

// The wide command line: /proc/self/cmdline decoded as UTF-8 (invalid bytes as
// U+DC00+b), each argument quoted by Windows' rules so that splitting it gives
// the arguments back. The pointer stays valid for the life of the process.
LPCWSTR GetCommandLineW();
// Windows' splitting of a command line (backslash and quote rules). The array
// and its strings are one block, released with LocalFree. Null on failure.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count);
void* LocalFree(void* block);

// Copies the variable into buf. Returns its length without the terminator
// when it fits, the size it needs (with the terminator) when it does not, and
// 0 both for an empty value and, with ERROR_ENVVAR_NOT_FOUND, for an unset one.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

// Null module: the running executable. Returns the units copied without the
// terminator; when the path is cut, returns size and sets ERROR_INSUFFICIENT_BUFFER.
// Allocates nothing, so the crash handler may call it.
DWORD GetModuleFileNameW(void* module, LPWSTR buf, DWORD size);

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Builds one command line from arguments by the same quoting rules.
WideString quoteCommandLine(const WideString* args, size_t count);
