#include "engine/server/base64.h"

std::string base64Encode(const uint8_t* bytes, size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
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
