#pragma once
// Loading a library from a named file, and finding a loaded one by its file
// name, as the AI runtime loader needs.
#include "platform/win/handles.h"
#include "platform/win/module.h"
#include "platform/win/types.h"

constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;

// Loads the library at `path` (flags other than LOAD_WITH_ALTERED_SEARCH_PATH
// are refused), a name without a folder found as library_search.h says; null
// with ERROR_MOD_NOT_FOUND when it cannot be loaded. The
// library stays loaded until FreeLibrary drops the reference.
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags);
// A loaded library whose file name (without its folder) equals `name`, case
// aside; null when none is. Takes no reference. The simulated kernel's
// "ntdll.dll" is found as well. A null name is the program's own image (its
// lowest loaded address, which fault reports subtract from a faulting one).
HMODULE GetModuleHandleW(LPCWSTR name);
