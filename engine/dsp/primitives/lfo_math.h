#pragma once
// Small arithmetic the modulation and bed nodes share: phase wrapping, the
// feedback saturation (per sample, where the library's tanh costs more than
// the rest of a node), the xorshift noise that drives their random wander, and
// the delay-rate-to-cents factor.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/dsp/primitives/fast_tanh.h"

namespace modulation {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717959f;
constexpr float kSqrt2 = 1.41421356237310f;
// 1200 / ln 2: cents per natural-log unit of a speed ratio.
constexpr float kCentsPerNeper = 1731.234f;

inline float fractionOf(float x) { return x - std::floor(x); }

// sin(2 pi t) for t in [-0.25, 0.25], by the series to x^13 (Horner from the
// top term down); shared by the single and four-lane forms, bit for bit.
template <class T>
inline T sinOfFoldedTurns(T t) {
    const T x = kTwoPi * t, x2 = x * x;
    T sum = T{} + 1.0f / 6227020800.0f;
    sum = sum * x2 - 1.0f / 39916800.0f;
    sum = sum * x2 + 1.0f / 362880.0f;
    sum = sum * x2 - 1.0f / 5040.0f;
    sum = sum * x2 + 1.0f / 120.0f;
    sum = sum * x2 - 1.0f / 6.0f;
    return x + x * x2 * sum;
}

// sin(2 pi turns) for turns in [0, 1], within a few float steps of the
// library's sinf: per-sample LFOs call it where sinf would cost more than the
// rest of the node, and branch-free so a block of phases vectorises. Folded
// onto [-pi/2, pi/2], where the series to x^13 is exact to float precision.
inline float sinTurns(float turns) {
    float t = turns - (turns >= 0.5f ? 1.0f : 0.0f);          // [-0.5, 0.5)
    t = t > 0.25f ? 0.5f - t : (t < -0.25f ? -0.5f - t : t);  // [-0.25, 0.25]
    return sinOfFoldedTurns(t);
}

// The same, four turns at a time (each in [0, 1]).
inline FloatLanes sinTurns(FloatLanes turns) {
    const FloatLanes zero = {0.0f, 0.0f, 0.0f, 0.0f}, one = {1.0f, 1.0f, 1.0f, 1.0f};
    FloatLanes t = turns - (turns >= 0.5f ? one : zero);
    t = t > 0.25f ? 0.5f - t : (t < -0.25f ? -0.5f - t : t);
    return sinOfFoldedTurns(t);
}

// sinTurns of a run of phases in [0, 1], four at a time, bit for bit the single form.
inline void sinTurnsRun(const float* phases, float* sines, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes p;
        std::memcpy(&p, phases + i, sizeof p);
        const FloatLanes s = sinTurns(p);
        std::memcpy(sines + i, &s, sizeof s);
    }
    for (; i < count; ++i) sines[i] = sinTurns(phases[i]);
}

// sinTurns of a run of phases in [0, 1) and of the same a quarter turn on,
// four at a time, bit for bit the single form.
inline void sinCosTurnsRun(const float* phases, float* sines, float* cosines, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes p;
        std::memcpy(&p, phases + i, sizeof p);
        const FloatLanes ahead = p + 0.25f, wrapped = p - 0.75f;
        const FloatLanes s = sinTurns(p), c = sinTurns(p < 0.75f ? ahead : wrapped);
        std::memcpy(sines + i, &s, sizeof s);
        std::memcpy(cosines + i, &c, sizeof c);
    }
    for (; i < count; ++i) {
        const float p = phases[i];
        sines[i] = sinTurns(p);
        cosines[i] = sinTurns(p < 0.75f ? p + 0.25f : p - 0.75f);
    }
}

inline uint32_t xorshift32(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The feedback paths' tanh (a NaN stays a NaN).
inline float saturate(float x) { return fastTanh(x); }

// The state read as a signed 32-bit value, scaled into [-1, 1).
inline float signedUnit(uint32_t state) { return float(int32_t(state)) * 4.656612873077393e-10f; }

}  // namespace modulation
