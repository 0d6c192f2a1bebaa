#pragma once
// Loaded modules: which shared library an address belongs to and its path,
// as in-process servers need when they register themselves.
#include "platform/win/types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// Only the from-address form is supported: `name` is an address inside the
// module. Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the call takes
// a reference that keeps the library loaded until FreeLibrary drops it.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
// Drops one reference; the library unloads with its last one.
BOOL FreeLibrary(HMODULE module);
// The module's full path, whatever name it was opened by; a null module names
// the program. Returns the length copied, or `size` with
// ERROR_INSUFFICIENT_BUFFER when it was cut short.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size);
