#pragma once
// Reading a value from an INI-shaped file (an INF's [Version] section).
#include "platform/win/types.h"

// Copies the value of key in section (both compared without regard to case;
// the last occurrence wins) into out, without surrounding blanks or one pair
// of enclosing double quotes, else the default. Returns the characters copied
// without the terminator; a value too long is cut to size - 1.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR out, DWORD size,
                               LPCWSTR fileName);
