#pragma once
// UTF-8 text of the null-terminated wide strings that endpoint and session
// interfaces hand out. Unpaired surrogates become U+FFFD, so the result is
// always valid UTF-8 and can go into JSON as it is.
#include <string>

#include "platform/win/types.h"

// Null or empty input, or a conversion that yields nothing, gives empty text.
std::string wideZToUtf8(const WCHAR* text);
