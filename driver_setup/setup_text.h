#pragma once
// The tool's text at its edges: its messages are formatted as bytes and
// printed and logged as UTF-8, while Windows calls take UTF-16.
#include <string>

#include "platform/win/types.h"

// UTF-16 to the byte form (lone surrogates survive the round trip).
std::string narrow(const WideString& wide);
std::string narrow(LPCWSTR wide);
WideString widen(const std::string& bytes);
// Case-insensitive comparisons of ASCII letters, as option and id checks need.
bool equalsIgnoringCase(const std::string& a, const std::string& b);
bool containsIgnoringCase(const std::string& haystack, const std::string& needle);
