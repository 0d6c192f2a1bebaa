#include "engine/base/console_line.h"

#include <cstdio>

namespace {
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isControl(c)) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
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
    while (keep > 0 && (static_cast<unsigned char>(clientText[keep]) & 0xC0) == 0x80) --keep;
    appendEscaped(out, clientText.substr(0, keep));
    out += "...[cut, " + std::to_string(clientText.size()) + " bytes]";
    return out;
}
