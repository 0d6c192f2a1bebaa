#include "engine/persona/matrix_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/persona/model_file_check.h"


namespace {

bool readInt32(std::ifstream& in, int32_t& value) {
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), 4)) return false;
    value = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
    return true;
}

bool badHeader(const std::string& path) {
    std::fprintf(stderr, "bad matrix header %s\n", path.c_str());
    return false;
}

}  // namespace

float halfToFloat(uint16_t half) {
    const uint32_t sign = uint32_t(half & 0x8000u) << 16;
    uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: shift the mantissa up until its leading bit is the implicit one.
        exponent = 113;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

bool readMatrixFile(const std::string& path, std::vector<float>& values, int32_t& rows, int32_t& cols) {
    const std::string refusal = modelFileRefusal(path);
    if (!refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return false;
    }
    std::ifstream in(std::string(path), std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    char tag[4];
    if (!in.read(tag, 4)) return badHeader(path);
    const bool halves = std::memcmp(tag, "PF16", 4) == 0;
    int32_t r = 0, c = 0;
    if (halves) {
        if (!readInt32(in, r)) return badHeader(path);
    } else {
        std::memcpy(&r, tag, 4);  // little-endian, as the machine is
    }
    if (!readInt32(in, c) || r < 1 || c < 1) return badHeader(path);
    const size_t elementSize = halves ? 2 : 4;
    const std::streamoff headerEnd = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff rest = in.tellg() - headerEnd;
    in.seekg(headerEnd);
    const uint64_t count = rest > 0 ? uint64_t(rest) / elementSize : 0;
    const uint64_t expected = uint64_t(r) * uint64_t(c);
    if (count != expected) {
        std::fprintf(stderr, "corrupt matrix %s: header claims %dx%d (%llu %s) but the file holds %llu\n", path.c_str(), r,
                     c, (unsigned long long)expected, halves ? "halfs" : "floats", (unsigned long long)count);
        return false;
    }
    rows = r;
    cols = c;
    values.resize(expected);
    if (!halves) return bool(in.read(reinterpret_cast<char*>(values.data()), std::streamsize(expected * 4)));
    std::vector<uint16_t> raw(expected);
    if (!in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(expected * 2))) return false;
    for (size_t i = 0; i < expected; ++i) values[i] = halfToFloat(raw[i]);
    return true;
}
