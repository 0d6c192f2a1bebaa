#pragma once
// Small arithmetic the modulation and bed nodes share: phase wrapping, the
// feedback saturation (per sample, where the library's tanh costs more than
// the rest of a node), the xorshift noise that drives their random wander, and
// the delay-rate-to-cents factor.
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

// tanh(x) within 2e-7: the series near zero, where 1 - 2 / (e^2x + 1) would
// cancel, and the exponential form elsewhere (a NaN stays a NaN).
inline float saturate(float x) {
    const float a = std::fabs(x);
    if (a < 0.03f) {
        const float x2 = x * x;
        return x * (1.0f + x2 * (-1.0f / 3.0f + x2 * (2.0f / 15.0f)));
    }
    return std::copysign(1.0f - 2.0f / (std::exp(2.0f * a) + 1.0f), x);
}

// The state read as a signed 32-bit value, scaled into [-1, 1).
inline float signedUnit(uint32_t state) { return float(int32_t(state)) * 4.656612873077393e-10f; }

}  // namespace modulation
