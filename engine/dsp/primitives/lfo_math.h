#pragma once
// Small arithmetic the modulation and bed nodes share: phase wrapping, the xorshift
// noise that drives their random wander, and the delay-rate-to-cents factor.
#include <cmath>
#include <cstdint>

namespace modulation {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717959f;
constexpr float kSqrt2 = 1.41421356237310f;
// 1200 / ln 2: cents per natural-log unit of a speed ratio.
constexpr float kCentsPerNeper = 1731.234f;

inline float fractionOf(float x) { return x - std::floor(x); }

inline uint32_t xorshift32(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The state read as a signed 32-bit value, scaled into [-1, 1).
inline float signedUnit(uint32_t state) { return float(int32_t(state)) * 4.656612873077393e-10f; }

}  // namespace modulation
