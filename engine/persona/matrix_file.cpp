/*
 * Reads a matrix of floats or half floats from a file into a vector of floats. readMatrixFile
 * takes the header first and checks its claim against the file's size, the caller's shape and the
 * size limit, and only then lets readValues allocate and fill the vector. The outcome tells a
 * stopped read from a refused file and from a sound matrix of another shape, and failure carries
 * the text to show. Half floats are widened one by one through halfToFloat.
 */
#include "engine/persona/matrix_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/console_line.h"
#include "engine/persona/model_file_open.h"

namespace {

// Values come in through a buffer of this size: the matrix's own memory is
// touched only as values arrive, so a read that stops early costs what it read.
constexpr size_t kChunkBytes = size_t(4) << 20;

bool readInt32(ModelFile& in, int32_t& value) {
    unsigned char bytes[4];
    if (!in.read(bytes, 4)) return false;
    value = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
    return true;
}

struct MatrixHeader {
    bool halves = false;
    int32_t rows = 0;
    int32_t cols = 0;

    // A half-float file puts its tag before rows and cols.
    uint64_t headerBytes() const { return halves ? 12 : 8; }
    size_t valueBytes() const { return halves ? 2 : 4; }
};

// False on a short header or a count below 1.
bool readHeader(ModelFile& in, MatrixHeader& header) {
    // The first four bytes are either the tag or already the row count, so they are read once and
    // interpreted afterwards.
    char tag[4];
    if (!in.read(tag, 4)) return false;
    header.halves = std::memcmp(tag, "PF16", 4) == 0;
    if (header.halves) {
        if (!readInt32(in, header.rows)) return false;
    } else {
        std::memcpy(&header.rows, tag, 4);  // little-endian, as the machine is
    }
    return readInt32(in, header.cols) && header.rows >= 1 && header.cols >= 1;
}

MatrixRead& refuse(MatrixRead& result, const ModelFile& in, const std::string& line) {
    // A stop during reading takes precedence over whatever complaint the partial data caused.
    result.outcome = in.stopped() ? MatrixRead::stopped : MatrixRead::refused;
    result.failure = line;
    return result;
}

MatrixRead& badHeader(MatrixRead& result, const ModelFile& in, const std::string& shown) {
    return refuse(result, in, in.stopped() ? in.readFailure(shown) : "bad matrix header " + shown);
}

// `count` values from where the header ended.
bool readValues(ModelFile& in, const MatrixHeader& header, uint64_t count, std::vector<float>& values) {
    values.clear();
    values.reserve(size_t(count));
    const size_t elementSize = header.valueBytes();
    // Left uninitialised because each read fills the part that is used; allocating it as floats
    // gives the alignment the direct insert needs.
    const auto chunk = std::make_unique_for_overwrite<float[]>(kChunkBytes / sizeof(float));
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.get());
    while (count > 0) {
        // A full pass brings 1048576 floats or 2097152 halves.
        const size_t n = size_t(std::min<uint64_t>(count, kChunkBytes / elementSize));
        // Values from earlier passes stay in the vector, so its content counts only when true is
        // returned.
        if (!in.read(chunk.get(), n * elementSize)) return false;
        if (!header.halves) {
            values.insert(values.end(), chunk.get(), chunk.get() + n);
        } else {
            for (size_t i = 0; i < n; ++i) {
                uint16_t half;
                std::memcpy(&half, bytes + 2 * i, 2);  // little-endian, as the machine is
                values.push_back(halfToFloat(half));
            }
        }
        count -= n;
    }
    return true;
}

}  // namespace

float halfToFloat(uint16_t half) {
    const uint32_t sign = uint32_t(half & 0x8000u) << 16;
    uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        // Infinity and NaN keep the all-ones exponent, and a NaN its payload bits.
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // The exponent biases are 15 and 127, hence 112: 0x3C00 has exponent 15, becomes 127 and
        // gives 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: shift the mantissa up until its leading bit is the implicit one.
        exponent = 113;
        // The smallest half, 0x0001, shifts ten times and ends at exponent 103, which is 2 to the
        // power -24.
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

MatrixRead readMatrixFile(const std::string& path, const MatrixShape& shape, std::vector<float>& values) {
    MatrixRead result;
    const std::string shown = echoed(path);
    ModelFile in(path);
    if (!in.isOpen()) {
        result.failure = in.failure(shown);
        return result;
    }
    result.opened = true;
    result.fileBytes = in.size();
    MatrixHeader header;
    if (!readHeader(in, header)) return badHeader(result, in, shown);
    const int32_t r = header.rows, c = header.cols;
    const uint64_t headerEnd = header.headerBytes();
    const uint64_t count = in.size() > headerEnd ? (in.size() - headerEnd) / header.valueBytes() : 0;
    // Widened before multiplying, since two large 32-bit counts would overflow. A 2x3 float file
    // has 8 + 24 bytes, so both counts are 6.
    const uint64_t expected = uint64_t(r) * uint64_t(c);
    if (count != expected)
        return refuse(result, in,
                      "corrupt matrix " + shown + ": header claims " + std::to_string(r) + "x" + std::to_string(c) +
                          " (" + std::to_string(expected) + (header.halves ? " halfs" : " floats") +
                          ") but the file holds " + std::to_string(count));
    // Set before the shape check, so a caller told otherShape can still see the dimensions found.
    // A 0 in the wanted shape accepts any count.
    result.rows = r;
    result.cols = c;
    if ((shape.rows != 0 && r != shape.rows) || (shape.cols != 0 && c != shape.cols)) {
        result.outcome = MatrixRead::otherShape;
        return result;
    }
    // Measured as floats because halves double in memory, and tested before readValues reserves
    // anything.
    if (expected > kLargestMatrixBytes / sizeof(float))
        return refuse(result, in,
                      shown + ": a " + std::to_string(r) + "x" + std::to_string(c) + " matrix takes " +
                          std::to_string(expected * sizeof(float)) + " bytes as floats, over the " +
                          std::to_string(kLargestMatrixBytes) + " bytes a voice matrix may take; not read");
    if (!readValues(in, header, expected, values)) return refuse(result, in, in.readFailure(shown));
    result.outcome = MatrixRead::read;
    return result;
}

std::string shownWithSize(const std::string& path, const MatrixRead& read) {
    // The size is known only once the file was opened; otherwise the path stands alone.
    return read.opened ? echoed(path) + " (" + std::to_string(read.fileBytes) + " bytes)" : echoed(path);
}
