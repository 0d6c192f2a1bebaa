/*
 * Rewrites a drive path folder by folder so that two versions of one program give the same key;
 * other identities come back unchanged. The drive and the file name are kept, and a folder between
 * them is tried as a package folder, then as a versioned name, then as a generated one. The last
 * test counts only after an earlier folder was folded, so the walk must go from left to right. The
 * tests match lower case only, so the path must be lowered already.
 */
#include "engine/routing/stable_key.h"

#include <vector>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isVersionTailChar(char c) { return isDigit(c) || c == '.' || c == '_'; }

bool isDrivePath(const std::string& s) { return s.size() >= 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/'); }

std::vector<std::string> splitAtBackslash(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find('\\', start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Wants two or more digit groups split by '.' or '_', after an optional 'v': "v1.2" and "1_2_3"
// pass, "7" has one group and fails. One trailing separator is let through, as in "1.2.".
bool isVersionFolder(const std::string& text) {
    if (text.empty()) return false;
    size_t i = text[0] == 'v' ? 1 : 0;
    int groups = 0;
    while (i < text.size()) {
        const size_t start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        if (i == start) return false;  // a group needs a digit: "1..2" and "1.x" fail here
        ++groups;
        if (i == text.size()) break;
        if (text[i] != '.' && text[i] != '_') return false;
        ++i;
    }
    return groups >= 2;
}

// Takes eight or more lower-case hex digits, such as "deadbeef", or the 36-character GUID form,
// with or without braces.
bool isOpaquePathSegment(const std::string& segment) {
    if (segment.size() >= 8) {
        bool allHex = true;
        for (char c : segment) allHex = allHex && isLowerHex(c);
        if (allHex) return true;
    }
    std::string s = segment;
    if (s.size() > 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isLowerHex(s[i])) return false;
    }
    return true;
}

bool packageFolderKey(const std::string& segment, std::string& key) {
    if (segment.size() < 2) return false;
    const size_t dunder = segment.find("__");
    if (dunder == std::string::npos) return false;
    const std::string head = segment.substr(0, dunder);
    const std::string publisher = segment.substr(dunder + 2);
    if (head.empty() || publisher.empty()) return false;
    const size_t last = head.rfind('_');
    if (last == std::string::npos || last == 0) return false;
    const size_t previous = head.rfind('_', last - 1);
    if (previous == std::string::npos || previous == 0) return false;
    const std::string name = head.substr(0, previous);
    const std::string version = head.substr(previous + 1, last - previous - 1);
    const std::string architecture = head.substr(last + 1);
    if (version.empty() || version[0] == 'v' || !isVersionFolder(version)) return false;
    key = name + "_*_" + architecture + "__" + publisher;
    return true;
}

// Folds a version at the segment's end: "app-1.2.3" gives "app-*", "foo_v1.2" gives "foo_*" and a
// bare "1.2" gives "*".
bool versionedSegmentPattern(const std::string& segment, std::string& pattern) {
    if (segment.empty()) return false;
    size_t tail = segment.size();
    while (tail > 0 && isVersionTailChar(segment[tail - 1])) --tail;
    if (tail == segment.size()) return false;
    if (tail > 0) {
        if (segment[tail - 1] == 'v') --tail;
        if (tail > 0) {
            // Without a separator the digits belong to the name, so "dev1.2" is left alone.
            const char before = segment[tail - 1];
            if (before != ' ' && before != '-' && before != '.' && before != '_') return false;
        }
    }
    if (!isVersionFolder(segment.substr(tail))) return false;
    pattern = segment.substr(0, tail) + "*";
    return true;
}

std::string stableKeyOfPath(const std::string& identity) {
    if (!isDrivePath(identity)) return identity;
    const std::vector<std::string> segments = splitAtBackslash(identity);
    if (segments.size() < 2) return identity;
    const bool inPackageStore = identity.find("\\windowsapps\\") != std::string::npos;
    std::string key = segments.front();
    bool reduced = false;
    // c:\apps\tool-1.2\deadbeef\tool.exe becomes c:\apps\tool-*\#\tool.exe; without the version
    // folder, "deadbeef" would stay.
    for (size_t i = 1; i + 1 < segments.size(); ++i) {
        const std::string& segment = segments[i];
        std::string replacement;
        if (inPackageStore && packageFolderKey(segment, replacement)) {
            key += "\\" + replacement;
            reduced = true;
        } else if (versionedSegmentPattern(segment, replacement)) {
            key += "\\" + replacement;
            reduced = true;
        } else if (reduced && isOpaquePathSegment(segment)) {
            // Generated names count as noise only below a version or package folder.
            key += "\\#";
        } else {
            key += "\\" + segment;
        }
    }
    key += "\\" + segments.back();
    return key;
}
