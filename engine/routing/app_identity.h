#pragma once
// How per-app routing names an application: its identity ("system-sounds",
// an application model id, or the lower-cased Win32 path of its executable)
// and the Windows look-ups behind it. None of these functions throws; a
// failed Windows call gives empty text.
#include <string>

#include "platform/win/types.h"

WideString appUserModelIdOfProcess(uint32_t pid);
WideString processImagePath(uint32_t pid);
// The executable device path inside a session instance identifier.
WideString sessionInstanceExePath(const WideString& sessionInstanceId);
// A drive-letter path for a drive-letter or \Device\ path; empty otherwise.
WideString devicePathToDrivePath(const WideString& path);
// The current form of a stored identity; empty when it cannot be carried over.
std::string canonicalIdentity(const std::string& identity);

std::string fileNameOfPath(const std::string& path);
std::string toLowerAscii(std::string text);
// UTF-8 <-> UTF-16 with substitution of invalid sequences; stop at a NUL.
WideString utf8ToWide(const std::string& text);
std::string wideToUtf8(const WCHAR* text);
