#pragma once
// Code-page conversions between UTF-16 and byte text. CP_UTF8 is strict when
// asked (WC_ERR_INVALID_CHARS / MB_ERR_INVALID_CHARS) and otherwise substitutes.
// CP_ACP, the "ANSI" page, is this platform's byte form of text: UTF-8 in which
// each byte b that is not valid UTF-8 travels as the lone surrogate U+DC00+b.
#include <string>
#include <string_view>

#include "platform/win/types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;

// Lengths are in units of the output and include the terminator only when the
// input length is -1 (null-terminated input), as Windows does. A size of 0 asks
// for the length. Failures return 0 and set ERROR_NO_UNICODE_TRANSLATION or
// ERROR_INSUFFICIENT_BUFFER.
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLen, char* out, int outSize,
                        const char* defaultChar, BOOL* usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteLen, WCHAR* out, int outSize);

// The byte form of names that come from Linux (paths, arguments, environment
// values): UTF-8 where valid, each other byte b as U+DC00+b.
WideString widenLossless(std::string_view bytes);
// Windows-1252 decoding, for names from drivers that are not UTF-8.
WideString widenWindows1252(std::string_view bytes);
// Length of a null-terminated wide string.
size_t wideLength(const WCHAR* s);
