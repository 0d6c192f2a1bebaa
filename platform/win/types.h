/*
 * Pins the Windows names to fixed-width integers, so that LONG and DWORD stay 32 bits even where
 * the platform's own long has 64. Two error schemes stand side by side: an HRESULT, whose sign
 * tells failure, and a plain Win32 number, kept per thread by SetLastError. HRESULT_FROM_WIN32
 * carries the second into the first.
 */
#pragma once
// Windows-shaped base types, result codes and error numbers that the engine's
// code is written against. Numeric values are Windows' own, because console
// lines print them and code branches on them.
#include <cstdint>
#include <string>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT64 = int64_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int32_t;
using HRESULT = int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using SIZE_T = std::size_t;
using REFERENCE_TIME = int64_t;  // 100-nanosecond units

// Wide text at Windows interfaces is UTF-16 in every build (never wchar_t),
// so unpaired-surrogate handling stays testable.
using WideString = std::u16string;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// S_FALSE (1) passes as success too, so code that must tell it from S_OK compares the value
// itself.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The cast turns codes with the top bit set negative, which SUCCEEDED and FAILED rely on:
// 0x80004005 becomes -2147467259.
constexpr HRESULT hresultOf(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hresultOf(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresultOf(0x80004002u);
constexpr HRESULT E_POINTER = hresultOf(0x80004003u);
constexpr HRESULT E_ABORT = hresultOf(0x80004004u);
constexpr HRESULT E_FAIL = hresultOf(0x80004005u);
constexpr HRESULT E_UNEXPECTED = hresultOf(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = hresultOf(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = hresultOf(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hresultOf(0x80070057u);
constexpr HRESULT E_NOT_FOUND = hresultOf(0x80070490u);
// Zero is kept apart because the OR would turn it into the failure 0x80070000. Only the low 16
// bits survive: 5 gives 0x80070005 (E_ACCESSDENIED), 87 gives 0x80070057 (E_INVALIDARG).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
    return err == 0 ? S_OK : hresultOf((err & 0xFFFFu) | 0x80070000u);
}

// Win32 error numbers (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
// This is the number that converts to E_OUTOFMEMORY (14 is 0xE); ERROR_NOT_ENOUGH_MEMORY converts
// to 0x80070008, which does not compare equal to it.
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_TIMEOUT = 1460;

// The members add up to 16 bytes without padding, a size WAVEFORMATEXTENSIBLE counts on.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// Thread's last error, as GetLastError/SetLastError keep it.
DWORD GetLastError();
void SetLastError(DWORD err);
