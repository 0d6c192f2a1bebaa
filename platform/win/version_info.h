#pragma once
// Version resources of executables: the translation table and the string
// values such as FileDescription. The simulated machine keeps them per
// executable path in machine.json's "executables" section.
#include "platform/win/types.h"

// 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when the file has no version resource.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, void* data);
// subBlock "\VarFileInfo\Translation" gives WORD pairs (language, code page);
// "\StringFileInfo\040904b0\FileDescription" a NUL-terminated wide text whose
// length (in characters, terminator included) goes to `length`.
BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length);

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
