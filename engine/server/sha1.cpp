/*
 * Computes a SHA-1 digest in one call, with no state kept between calls. sha1Digest runs the full
 * 64-byte blocks straight from the message, then builds the padded end in a local buffer and runs
 * that too. Each sha1Block call updates the same five words, so blocks must go through in message
 * order. The words are written out high byte first at the end.
 */
#include "engine/server/sha1.h"

#include <cstring>

namespace {
// Needs bits from 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rotateLeft(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }
}  // namespace

void sha1Block(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // Words are read high byte first whatever the machine's byte order. Each byte is widened
        // to uint32_t before its shift, as a plain uint8_t would become a signed int and 24 places
        // could reach its sign bit.
        w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
               (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // Unsigned sums wrap at 32 bits, which the algorithm relies on. t is taken before the
        // shuffle below overwrites the words it reads.
        const uint32_t t = rotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = t;
    }
    // The block's result is added to the incoming state, not stored over it, which chains each
    // block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

std::array<uint8_t, 20> sha1Digest(std::string_view message) {
    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    const size_t whole = message.size() / 64 * 64;
    for (size_t at = 0; at < whole; at += 64) sha1Block(state, bytes + at);

    // The tail, the 0x80 marker and the 64-bit bit length fill one or two final blocks.
    uint8_t tail[128] = {};
    const size_t rest = message.size() - whole;
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (rest) std::memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    // A rest of 55 bytes needs 55 + 1 + 8 = 64 and fits one block; 56 needs 65 and takes two.
    const size_t tailLength = rest + 1 + 8 <= 64 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    // The length goes in high byte first, ending at the block's last byte: a 3-byte message is 24
    // bits, so that byte is 24 and the seven before it are 0.
    for (int i = 0; i < 8; ++i) tail[tailLength - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t at = 0; at < tailLength; at += 64) sha1Block(state, tail + at);

    std::array<uint8_t, 20> digest{};
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
    return digest;
}
