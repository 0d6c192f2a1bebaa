/*
 * Converts text between UTF-16 and bytes by way of single code points. Both directions build the
 * whole result in a local string first, and a shared last step then measures it or copies it to
 * the caller's buffer, so a failed conversion leaves that buffer untouched. The code page and
 * flags select a mode, which matters only for malformed input: refuse it, substitute it, or carry
 * bad bytes through as lone low surrogates. Apart from the last error, no state outlives a call.
 */
#include "platform/win/text.h"

#include <cstring>

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
int decodeUtf8(const unsigned char* s, size_t n, size_t i, char32_t& cp) {
    unsigned char c = s[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int len;
    // The smallest code point that needs this length; a smaller result is an overlong form. A
    // stray continuation byte (0x80 to 0xBF) matches no lead pattern and is invalid at once.
    char32_t min;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // Checked before the loop so that a sequence cut off by the end of the input is never read
    // past n.
    if (i + len > n) return 0;
    for (int k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Encoded surrogates must fail too: ED B2 80 would decode to U+DC80, the escape for the single
    // byte 0x80, and would come back as one byte instead of three.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
        // give 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 to bytes. Strict: unpaired surrogates fail. ANSI: escaped bytes come
// back as themselves, other unpaired surrogates become '?'. Lenient: U+FFFD.
enum class WideMode { Strict, Ansi, Lenient };

bool narrowUnits(const char16_t* w, size_t n, WideMode mode, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
        char16_t c = w[i];
        // Pairs are tried before escapes, because the low half of a real pair can lie in the
        // escape range: D83D DC80 is U+1F480, not a stray byte 0x80.
        if (isHigh(c) && i + 1 < n && isLow(w[i + 1])) {
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (w[i + 1] - 0xDC00));
            ++i;
        } else if (isHigh(c) || isLow(c)) {
            if (mode == WideMode::Strict) return false;
            // Only bytes from 0x80 up are ever escaped, since ASCII always decodes; U+DC41 is
            // therefore no escape and becomes '?'.
            if (mode == WideMode::Ansi && c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF)
                out.push_back(static_cast<char>(c - kEscapeBase));
            else if (mode == WideMode::Ansi)
                out.push_back('?');
            else
                appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, c);
        }
    }
    return true;
}

enum class ByteMode { Strict, Escape, Lenient };

// Appends to out; when Strict fails, the text before the bad byte is already there, so callers
// must discard it.
bool widenBytes(const char* b, size_t n, ByteMode mode, std::u16string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n;) {
        char32_t cp;
        int len = decodeUtf8(s, n, i, cp);
        if (len == 0) {
            if (mode == ByteMode::Strict) return false;
            out.push_back(mode == ByteMode::Escape ? static_cast<char16_t>(kEscapeBase + s[i]) : u'\uFFFD');
            // Skips one byte, not the length the lead byte promised, so valid text after it
            // survives: E2 82 41 yields two substitutes or escapes, then 'A'.
            ++i;
            continue;
        }
        appendUtf16(out, cp);
        i += len;
    }
    return true;
}

template <typename Unit>
int finish(const std::basic_string<Unit>& text, bool terminated, Unit* out, int outSize) {
    size_t need = text.size() + (terminated ? 1 : 0);
    // Answered before out is touched, so a caller that only asks for the length may pass a null
    // buffer.
    if (outSize == 0) return static_cast<int>(need);
    if (need > static_cast<size_t>(outSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(Unit));
    if (terminated) out[text.size()] = 0;
    return static_cast<int>(need);
}

}  // namespace

size_t wideLength(const WCHAR* s) {
    size_t n = 0;
    while (s && s[n]) ++n;
    return n;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLen, char* out, int outSize,
                        const char*, BOOL* usedDefault) {
    if (usedDefault) *usedDefault = FALSE;
    if (!wide || wideLen == 0 || outSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Any negative length, not just -1, means null-terminated input.
    bool terminated = wideLen < 0;
    size_t n = terminated ? wideLength(wide) : static_cast<size_t>(wideLen);
    // Every code page except CP_UTF8 takes the ANSI path, where flags have no effect and
    // conversion cannot fail.
    WideMode mode = codePage == CP_UTF8 ? ((flags & WC_ERR_INVALID_CHARS) ? WideMode::Strict : WideMode::Lenient)
                                        : WideMode::Ansi;
    std::string text;
    if (!narrowUnits(wide, n, mode, text)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return finish(text, terminated, out, outSize);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteLen, WCHAR* out, int outSize) {
    if (!bytes || byteLen == 0 || outSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool terminated = byteLen < 0;
    size_t n = terminated ? std::strlen(bytes) : static_cast<size_t>(byteLen);
    ByteMode mode = codePage == CP_UTF8 ? ((flags & MB_ERR_INVALID_CHARS) ? ByteMode::Strict : ByteMode::Lenient)
                                        : ByteMode::Escape;
    std::u16string text;
    if (!widenBytes(bytes, n, mode, text)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return finish(text, terminated, out, outSize);
}

WideString widenLossless(std::string_view bytes) {
    std::u16string out;
    // The result can be ignored because only Strict mode returns false.
    widenBytes(bytes.data(), bytes.size(), ByteMode::Escape, out);
    return out;
}

WideString widenWindows1252(std::string_view bytes) {
    // 0x80..0x9F differ from Latin-1; 0 marks the five undefined positions.
    static constexpr char16_t k80[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                                          0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
    std::u16string out;
    for (unsigned char c : bytes) {
        // Each byte gives exactly one unit: 0x80 becomes U+20AC, the undefined 0x81 stays U+0081,
        // and 0xE9, outside the table, is already its own code point.
        if (c >= 0x80 && c <= 0x9F)
            out.push_back(k80[c - 0x80] ? k80[c - 0x80] : static_cast<char16_t>(c));
        else
            out.push_back(c);
    }
    return out;
}
