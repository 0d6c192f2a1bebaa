/*
 * Turns a sample value into the bytes of a numbered sample type. One table gives each type's
 * width, byte order and scale; storing limits the value, builds its bit pattern and writes it byte
 * by byte, so the result does not depend on the machine's byte order.
 */
#include "platform/sim_asio/sim_asio_samples.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

struct TypeShape {
    long type;
    size_t bytes;
    bool bigEndian;
    bool floating;
    double fullScale;  // integer types: the largest positive value stored
};

// Types 8 to 11 and 24 to 27 keep a smaller range in four bytes, aligned low: 131071 is 2^17 - 1,
// for 18 bits.
constexpr TypeShape kShapes[] = {
    {0, 2, true, false, 32767.0},        {1, 3, true, false, 8388607.0},   {2, 4, true, false, 2147483647.0},
    {3, 4, true, true, 0},               {4, 8, true, true, 0},            {8, 4, true, false, 32767.0},
    {9, 4, true, false, 131071.0},       {10, 4, true, false, 524287.0},   {11, 4, true, false, 8388607.0},
    {16, 2, false, false, 32767.0},      {17, 3, false, false, 8388607.0}, {18, 4, false, false, 2147483647.0},
    {19, 4, false, true, 0},             {20, 8, false, true, 0},          {24, 4, false, false, 32767.0},
    {25, 4, false, false, 131071.0},     {26, 4, false, false, 524287.0},  {27, 4, false, false, 8388607.0},
};

const TypeShape* shapeOf(long type) {
    for (const auto& s : kShapes)
        if (s.type == type) return &s;
    return nullptr;
}

void storeBytes(uint8_t* at, uint64_t bits, size_t bytes, bool bigEndian) {
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = uint8_t(bits >> (8 * i));
        at[bigEndian ? bytes - 1 - i : i] = b;
    }
}

}  // namespace

size_t simAsioSampleBytes(long type) {
    const TypeShape* s = shapeOf(type);
    return s ? s->bytes : 0;
}

void simAsioStoreSample(void* buffer, size_t index, long type, double v) {
    const TypeShape* s = shapeOf(type);
    if (!s || !buffer) return;
    v = std::clamp(v, -1.0, 1.0);
    uint8_t* at = static_cast<uint8_t*>(buffer) + index * s->bytes;
    uint64_t bits = 0;
    if (s->floating && s->bytes == 4) {
        float f = float(v);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        bits = u;
    } else if (s->floating) {
        std::memcpy(&bits, &v, 8);
    } else {
        // The cast cuts toward zero: 0.5 in 16 bits is 16383.5, stored as 16383, and -1 gives
        // -32767. Negative values keep their two's complement low bytes.
        bits = uint64_t(int64_t(v * s->fullScale));
    }
    storeBytes(at, bits, s->bytes, s->bigEndian);
}
