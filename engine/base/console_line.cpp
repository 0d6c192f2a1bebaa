#include "engine/base/console_line.h"

#include <algorithm>
#include <cstdio>

namespace {
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character that starts the text, or 0:
// no overlong forms, surrogates or values past U+10FFFF.
size_t utf8CharLength(std::string_view text) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0 || text.size() < length || at(1) < low || at(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!isContinuation(at(i))) return 0;
    return length;
}

void appendHexByte(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

void appendAscii(std::string& out, unsigned char c) {
    if (!isControl(c)) {
        out += char(c);
    } else if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c == '\t') {
        out += "\\t";
    } else {
        appendHexByte(out, c);
    }
}

// A byte that is no part of a well-formed character is written as \xNN too:
// a terminal or log reader would otherwise take it, and the bytes after it,
// for whatever it guesses they are.
void appendEscaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 0 : utf8CharLength(text.substr(i));
        if (c < 0x80) {
            appendAscii(out, c);
        } else if (length == 0) {
            appendHexByte(out, c);
        } else {
            out.append(text.substr(i, length));
        }
        i += std::max<size_t>(length, 1);
    }
}

void writeWhole(std::FILE* stream, const std::string& whole) {
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

void printLine(std::FILE* stream, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    appendEscaped(whole, line);
    whole += '\n';
    writeWhole(stream, whole);
}
}  // namespace

void printOutLine(std::string_view line) { printLine(stdout, line); }
void printErrLine(std::string_view line) { printLine(stderr, line); }

void printOutLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::string whole;
    for (const std::string& line : lines) {
        appendEscaped(whole, line);
        whole += '\n';
    }
    writeWhole(stdout, whole);
}

std::string echoed(std::string_view clientText, size_t limit) {
    std::string out;
    if (clientText.size() <= limit) {
        appendEscaped(out, clientText);
        return out;
    }
    // Cut before a UTF-8 continuation byte, never inside a character.
    size_t keep = limit;
    while (keep > 0 && isContinuation(static_cast<unsigned char>(clientText[keep]))) --keep;
    appendEscaped(out, clientText.substr(0, keep));
    out += "...[cut, " + std::to_string(clientText.size()) + " bytes]";
    return out;
}
