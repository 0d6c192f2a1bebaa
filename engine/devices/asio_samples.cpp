// Conversions between floats and the sample types ASIO drivers use. Writes
// limit the value to -1..1 and truncate toward zero; the 16- and 24-bit
// types scale in single precision, the 32-bit ones in double.
#include <algorithm>
#include <cstring>

#include "engine/devices/asio_engine.h"

namespace {

enum class Kind { Int, Float32, Float64 };

struct SampleShape {
    long type;
    uint32_t bytes;
    bool bigEndian;
    Kind kind;
    double readScale;   // integer types: read = value / readScale
    double writeScale;  // integer types: stored = value x writeScale
    bool singleScale;   // the write's multiplication is in single precision
};

constexpr SampleShape kShapes[] = {
    {ASIOSTInt16MSB, 2, true, Kind::Int, 32768.0, 32767.0, true},
    {ASIOSTInt24MSB, 3, true, Kind::Int, 8388608.0, 8388607.0, true},
    {ASIOSTInt32MSB, 4, true, Kind::Int, 2147483648.0, 2147483647.0, false},
    {ASIOSTFloat32MSB, 4, true, Kind::Float32, 0, 0, false},
    {ASIOSTFloat64MSB, 8, true, Kind::Float64, 0, 0, false},
    {ASIOSTInt32MSB16, 4, true, Kind::Int, 32768.0, 32767.0, false},
    {ASIOSTInt32MSB18, 4, true, Kind::Int, 131072.0, 131071.0, false},
    {ASIOSTInt32MSB20, 4, true, Kind::Int, 524288.0, 524287.0, false},
    {ASIOSTInt32MSB24, 4, true, Kind::Int, 8388608.0, 8388607.0, false},
    {ASIOSTInt16LSB, 2, false, Kind::Int, 32768.0, 32767.0, true},
    {ASIOSTInt24LSB, 3, false, Kind::Int, 8388608.0, 8388607.0, true},
    {ASIOSTInt32LSB, 4, false, Kind::Int, 2147483648.0, 2147483647.0, false},
    {ASIOSTFloat32LSB, 4, false, Kind::Float32, 0, 0, false},
    {ASIOSTFloat64LSB, 8, false, Kind::Float64, 0, 0, false},
    {ASIOSTInt32LSB16, 4, false, Kind::Int, 32768.0, 32767.0, false},
    {ASIOSTInt32LSB18, 4, false, Kind::Int, 131072.0, 131071.0, false},
    {ASIOSTInt32LSB20, 4, false, Kind::Int, 524288.0, 524287.0, false},
    {ASIOSTInt32LSB24, 4, false, Kind::Int, 8388608.0, 8388607.0, false},
};

const SampleShape* shapeOf(long type) {
    for (const auto& s : kShapes)
        if (s.type == type) return &s;
    return nullptr;
}

uint64_t loadBits(const uint8_t* at, uint32_t bytes, bool bigEndian) {
    uint64_t bits = 0;
    for (uint32_t i = 0; i < bytes; ++i) bits |= uint64_t(at[bigEndian ? bytes - 1 - i : i]) << (8 * i);
    return bits;
}

void storeBits(uint8_t* at, uint64_t bits, uint32_t bytes, bool bigEndian) {
    for (uint32_t i = 0; i < bytes; ++i) at[bigEndian ? bytes - 1 - i : i] = uint8_t(bits >> (8 * i));
}

int64_t signExtend(uint64_t bits, uint32_t bytes) {
    const uint32_t shift = 64 - 8 * bytes;
    return int64_t(bits << shift) >> shift;
}

}  // namespace

bool AsioEngine::isConvertedType(long type) { return shapeOf(type) != nullptr; }

float AsioEngine::readSample(const void* buffer, size_t index, long type) {
    const SampleShape* s = shapeOf(type);
    if (!s || !buffer) return 0.0f;
    const uint64_t bits = loadBits(static_cast<const uint8_t*>(buffer) + index * s->bytes, s->bytes, s->bigEndian);
    if (s->kind == Kind::Float32) {
        const uint32_t u = uint32_t(bits);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    if (s->kind == Kind::Float64) {
        double d;
        std::memcpy(&d, &bits, 8);
        return float(d);
    }
    return float(double(signExtend(bits, s->bytes)) / s->readScale);
}

void AsioEngine::convertSample(void* buffer, size_t index, long type, float value) {
    const SampleShape* s = shapeOf(type);
    if (!s || !buffer) return;
    const float v = std::clamp(value, -1.0f, 1.0f);
    uint64_t bits = 0;
    if (s->kind == Kind::Float32) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        bits = u;
    } else if (s->kind == Kind::Float64) {
        const double d = v;
        std::memcpy(&bits, &d, 8);
    } else if (s->singleScale) {
        bits = uint64_t(int64_t(v * float(s->writeScale)));
    } else {
        bits = uint64_t(int64_t(double(v) * s->writeScale));
    }
    storeBits(static_cast<uint8_t*>(buffer) + index * s->bytes, bits, s->bytes, s->bigEndian);
}
