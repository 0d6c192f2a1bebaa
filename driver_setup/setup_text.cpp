/*
 * Converts between the tool's byte strings and UTF-16, and compares byte strings ignoring case.
 * Both comparisons fold A to Z only, independent of the locale, so other letters must match
 * exactly.
 */
#include "driver_setup/setup_text.h"

#include <algorithm>

#include "platform/win/text.h"

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

std::string narrow(const WideString& wide) {
    // The conversion call treats a zero length as an error, so empty text is answered here.
    if (wide.empty()) return "";
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(std::max(n, 0)), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string narrow(LPCWSTR wide) { return wide ? narrow(WideString(wide)) : std::string(); }

WideString widen(const std::string& bytes) { return widenLossless(bytes); }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char x, char y) { return lower(x) == lower(y); });
    return it != haystack.end();
}
