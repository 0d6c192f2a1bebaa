#include "engine/persona/matrix_file.h"

#include <cstring>

#include "engine/base/console_line.h"
#include "engine/persona/model_file_open.h"

namespace {

bool readInt32(ModelFile& in, int32_t& value) {
    unsigned char bytes[4];
    if (!in.read(bytes, 4)) return false;
    value = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
    return true;
}

bool badHeader(const ModelFile& in, const std::string& path, std::string& failure) {
    failure = in.stopped() ? in.readFailure(echoed(path)) : "bad matrix header " + echoed(path);
    return false;
}

bool readValues(ModelFile& in, const std::string& path, void* into, size_t count, std::string& failure) {
    if (in.read(into, count)) return true;
    failure = in.readFailure(echoed(path));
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

bool readMatrixFile(const std::string& path, std::vector<float>& values, int32_t& rows, int32_t& cols,
                    std::string& failure) {
    ModelFile in(path);
    if (!in.isOpen()) {
        failure = in.failure(echoed(path));
        return false;
    }
    char tag[4];
    if (!in.read(tag, 4)) return badHeader(in, path, failure);
    const bool halves = std::memcmp(tag, "PF16", 4) == 0;
    int32_t r = 0, c = 0;
    if (halves) {
        if (!readInt32(in, r)) return badHeader(in, path, failure);
    } else {
        std::memcpy(&r, tag, 4);  // little-endian, as the machine is
    }
    if (!readInt32(in, c) || r < 1 || c < 1) return badHeader(in, path, failure);
    const size_t elementSize = halves ? 2 : 4;
    const uint64_t headerEnd = halves ? 12 : 8;
    const uint64_t count = in.size() > headerEnd ? (in.size() - headerEnd) / elementSize : 0;
    const uint64_t expected = uint64_t(r) * uint64_t(c);
    if (count != expected) {
        failure = "corrupt matrix " + echoed(path) + ": header claims " + std::to_string(r) + "x" + std::to_string(c) +
                  " (" + std::to_string(expected) + (halves ? " halfs" : " floats") + ") but the file holds " +
                  std::to_string(count) + " (" + std::to_string(in.size()) + " bytes)";
        return false;
    }
    rows = r;
    cols = c;
    values.resize(expected);
    if (!halves) return readValues(in, path, values.data(), expected * 4, failure);
    std::vector<uint16_t> raw(expected);
    if (!readValues(in, path, raw.data(), expected * 2, failure)) return false;
    for (size_t i = 0; i < expected; ++i) values[i] = halfToFloat(raw[i]);
    return true;
}

bool readMatrixFile(const std::string& path, std::vector<float>& values, int32_t& rows, int32_t& cols) {
    std::string failure;
    if (readMatrixFile(path, values, rows, cols, failure)) return true;
    printErrLine(failure);
    return false;
}
