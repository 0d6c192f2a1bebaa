#pragma once
// ASCII case folding for the names the simulated machine compares the way
// Windows does (drive paths, process images, command names).
#include <string>

inline std::string asciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    return s;
}
