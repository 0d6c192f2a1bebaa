#pragma once
// Upper-case hexadecimal digits written into a caller's buffer, for text that is
// built where formatting libraries must not run: inside a fault handler.
#include <cstdint>

// Writes the low `digits` nibbles of value, most significant first, into
// out[0..digits); no terminator. Allocates nothing and takes no lock.
constexpr void writeHexDigits(uint64_t value, char* out, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    }
}
