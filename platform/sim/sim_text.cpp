/*
 * Each conversion asks for the needed size first and converts into a string of that size second;
 * null or empty input gives an empty string.
 */
#include "platform/sim/sim_text.h"

#include <cstring>

#include "platform/win/text.h"

std::string simUtf8Of(LPCWSTR w) {
    if (!w || !*w) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    // A length of -1 counts the terminator too, so it is cut off here.
    s.resize(std::strlen(s.c_str()));
    return s;
}

WideString simWideOf(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    WideString w(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}
