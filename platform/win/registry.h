#pragma once
// The registry calls the engine, the ASIO bridge, the setup tool and in-process
// servers make. Results are Windows error numbers (LSTATUS), not last errors.
// The simulated registry is shared by every process of the simulated machine.
#include <cstdint>

#include "platform/win/filetime.h"
#include "platform/win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;
struct SECURITY_ATTRIBUTES;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD ERROR_KEY_DELETED = 1018;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
// Subkeys enumerate in Windows' order: names compared without regard to case.
// nameLength is in characters: in, the buffer's size; out, the name's length
// without its terminator. ERROR_MORE_DATA when the name does not fit.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classLength, FILETIME* lastWrite);
// dataBytes in: the buffer's size; out: the value's size. A null data buffer
// asks for type and size; a buffer too small gives ERROR_MORE_DATA (234).
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Fails with ERROR_ACCESS_DENIED when the key has subkeys.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// The key and everything below it; with no subkey, everything below `key`.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
