// GetPrivateProfileStringW of platform/win/profile_strings.h: INI-shaped
// files read as UTF-8, "; " comment lines and "[section]" headers.
#include <fstream>

#include "platform/sim/registry_store.h"
#include "platform/sim/sim_text.h"
#include "platform/win/profile_strings.h"

namespace {

// Carriage returns are stripped with the blanks, so files with CRLF line ends read the same; a
// line of blanks gives an empty string.
std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// The last value of key in section, or nothing.
bool findValue(const std::string& path, const std::string& section, const std::string& key, std::string& value) {
    // A file that cannot be opened yields no lines, so the caller falls back to its default.
    std::ifstream in(path);
    std::string line, current;
    bool found = false;
    while (std::getline(in, line)) {
        std::string t = trimmed(line);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // In "[ Audio ]" the closing bracket is at 8, so the seven characters between are
            // trimmed to "Audio"; without a closing bracket the rest of the line is the name.
            current = trimmed(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos || !registryNamesEqual(current, section)) continue;
        if (!registryNamesEqual(trimmed(t.substr(0, eq)), key)) continue;
        value = trimmed(t.substr(eq + 1));
        // The length check keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        found = true;
    }
    return found;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR out, DWORD size,
                               LPCWSTR fileName) {
    if (!out || size == 0) return 0;
    std::string value;
    WideString result;
    if (section && key && fileName && findValue(simUtf8Of(fileName), simUtf8Of(section), simUtf8Of(key), value))
        result = simWideOf(value);
    else if (defaultValue)
        result = defaultValue;
    // One unit is kept for the terminator: with size 4, "abcdef" becomes "abc" and 3 is returned.
    if (result.size() > size - 1) result.resize(size - 1);
    std::copy(result.begin(), result.end(), out);
    out[result.size()] = 0;
    return DWORD(result.size());
}
