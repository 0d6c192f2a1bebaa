/*
 * Decodes a quoted JSON string token into UTF-8 one character at a time, checking the whole token
 * while storing no more than headBytes of it. Each pass fills a scratch string from either an
 * escape or a raw UTF-8 sequence, then adds it to the kept head and to the byte count. A length of
 * 0 from either path means refusal and ends the decode with nothing.
 */
#include "engine/server/json_string_head.h"

#include "engine/base/utf8_char.h"

namespace {
// One character of a \u escape, or -1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the \u escape at `at`, or -1.
long escapedUnit(std::string_view body, size_t at) {
    // The length test comes first because the caller also probes the six characters after a high
    // surrogate, which may lie past the end.
    if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexDigit(body[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Expects a code point up to 0x10FFFF that is no surrogate, as decodeEscape ensures. For example,
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, unsigned long point) {
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | (point >> 6));
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | (point >> 12));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | (point >> 18));
        out += char(0x80 | ((point >> 12) & 0x3F));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

// Decodes the escape at `at` into `out`; the length of the escape, or 0 for
// one the parser refuses.
size_t decodeEscape(std::string_view body, size_t at, std::string& out) {
    // A backslash ending the body means the token's last quote was itself escaped.
    if (at + 1 >= body.size()) return 0;
    switch (body[at + 1]) {
        case '"': out += '"'; return 2;
        case '\\': out += '\\'; return 2;
        case '/': out += '/'; return 2;
        case 'b': out += '\b'; return 2;
        case 'f': out += '\f'; return 2;
        case 'n': out += '\n'; return 2;
        case 'r': out += '\r'; return 2;
        case 't': out += '\t'; return 2;
        case 'u': break;
        default: return 0;
    }
    const long unit = escapedUnit(body, at);
    // A low surrogate can't come first; it is valid only as the second half below.
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
    if (unit < 0xD800 || unit > 0xDBFF) {
        appendUtf8(out, (unsigned long)unit);
        return 6;
    }
    const long low = escapedUnit(body, at + 6);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    appendUtf8(out, 0x10000 + ((unsigned long)(unit - 0xD800) << 10) + (unsigned long)(low - 0xDC00));
    return 12;
}
}  // namespace

std::optional<JsonStringHead> decodeJsonStringHead(std::string_view token, size_t headBytes) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
    const std::string_view body = token.substr(1, token.size() - 2);
    JsonStringHead text;
    std::string character;
    for (size_t i = 0; i < body.size();) {
        character.clear();
        size_t length = 0;
        if (body[i] == '\\') {
            length = decodeEscape(body, i, character);
        } else if (static_cast<unsigned char>(body[i]) >= 0x20) {
            length = utf8CharLength(body.substr(i));
            character = body.substr(i, length);
        }
        if (length == 0) return std::nullopt;
        // The cut is by bytes and may split a character, while the count below still takes all of
        // it, so bytes exceeds head.size() when something was cut.
        if (text.head.size() < headBytes) text.head += character.substr(0, headBytes - text.head.size());
        text.bytes += character.size();
        i += length;
    }
    return text;
}
