#pragma once
// ASCII case folding for the names the simulated machine compares the way
// Windows does (drive paths, process images, command names).
#include <string>

inline char asciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

inline std::string asciiLower(std::string s) {
    for (char& c : s) c = asciiLowerChar(c);
    return s;
}

inline bool asciiEqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLowerChar(a[i]) != asciiLowerChar(b[i])) return false;
    return true;
}
