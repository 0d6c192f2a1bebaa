#include "engine/base/console_line.h"

#include <algorithm>
#include <cstdio>

#include "engine/base/utf8_char.h"

namespace {
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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

// The C1 controls (U+0080 to U+009F, NEL among them) and the line and
// paragraph separators (U+2028, U+2029): readers that split lines the Unicode
// way end a line at NEL, LS and PS, and terminals take C1 as commands.
bool isControlCharacter(std::string_view character) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(character[i]); };
    if (character.size() == 2) return at(0) == 0xC2 && at(1) <= 0x9F;
    return character.size() == 3 && at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9);
}

// A byte that is no part of a well-formed character is written as \xNN too:
// a terminal or log reader would otherwise take it, and the bytes after it,
// for whatever it guesses they are. A control character past ASCII is written
// as its bytes, each \xNN.
void appendEscaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 0 : utf8CharLength(text.substr(i));
        if (c < 0x80) {
            appendAscii(out, c);
        } else if (length == 0) {
            appendHexByte(out, c);
        } else if (isControlCharacter(text.substr(i, length))) {
            for (size_t k = 0; k < length; ++k) appendHexByte(out, static_cast<unsigned char>(text[i + k]));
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
    return echoedHead(clientText, clientText.size(), limit);
}

std::string echoedHead(std::string_view head, size_t wholeBytes, size_t limit) {
    std::string out;
    if (wholeBytes <= limit) {
        appendEscaped(out, head);
        return out;
    }
    // Cut before a UTF-8 continuation byte, never inside a character.
    size_t keep = std::min(limit, head.empty() ? 0 : head.size() - 1);
    while (keep > 0 && isContinuation(static_cast<unsigned char>(head[keep]))) --keep;
    appendEscaped(out, head.substr(0, keep));
    out += "...[cut, " + std::to_string(wholeBytes) + " bytes]";
    return out;
}
