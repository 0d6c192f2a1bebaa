/*
 * Turns bytes into Base64 text and back, three bytes to four characters, through a 24-bit group
 * that is filled from its top end. The encoder pads a short last group with "=", and the decoder
 * accepts such padding only at the end of the text.
 */
#include "engine/server/base64.h"

std::string base64Encode(const uint8_t* bytes, size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    for (size_t at = 0; at < length; at += 3) {
        const size_t n = length - at < 3 ? length - at : 3;
        uint32_t group = uint32_t{bytes[at]} << 16;
        if (n > 1) group |= uint32_t{bytes[at + 1]} << 8;
        if (n > 2) group |= uint32_t{bytes[at + 2]};
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return false;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Only the last group may be padded; a "=" elsewhere reaches `value`, gets -1 and is
        // refused. "QQ==" has two pads, so two characters are read: 16 << 18 | 16 << 12 is
        // 0x410000, whose top byte is the single output byte 0x41.
        const int pads = last ? (text[at + 3] == '=') + (text[at + 2] == '=' && text[at + 3] == '=') : 0;
        uint32_t group = 0;
        for (int k = 0; k < 4 - pads; ++k) {
            const int v = value(text[at + size_t(k)]);
            // `out` keeps the bytes of the groups before the bad one, so a caller must not use it
            // after false.
            if (v < 0) return false;
            group |= uint32_t(v) << (18 - 6 * k);
        }
        out.push_back(uint8_t(group >> 16));
        if (pads < 2) out.push_back(uint8_t(group >> 8));
        if (pads < 1) out.push_back(uint8_t(group));
    }
    return true;
}
