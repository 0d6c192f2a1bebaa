#include "engine/dsp/modulation/phaser_sweep.h"

#include <cstring>

#include "engine/dsp/primitives/fast_exp.h"
#include "engine/dsp/primitives/lfo_math.h"

using namespace modulation;

namespace phaser_sweep {
namespace {

constexpr float kLowestBreakHz = 200.0f;

// The all-pass coefficient (t - 1) / (t + 1), t = tan(pi f / rate), for the
// sweep at `phase` turns (0 <= phase < 2), four knots at a time: the
// library's sin, exp and tan replaced by branch-free forms (tan as sin / cos,
// the bilinear pair (s - c) / (s + c)). Within 1e-6 of the library's result.
FloatLanes allpassCoefficients(FloatLanes phase, FloatLanes depth, float ln10, float halfPeriod) {
    const FloatLanes turns = phase - toFloat(toInt(phase));
    const FloatLanes f = kLowestBreakHz * fastExp((sinTurns(turns) * depth * 0.5f + 0.5f) * ln10);
    FloatLanes half = f * halfPeriod;  // pi f / rate, in turns
    half = half - toFloat(toInt(half));
    const FloatLanes s = sinTurns(half);
    // The cosine from the sine: its sign is negative only past a quarter
    // turn, where a break frequency above half the rate would put it.
    const FloatLanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const FloatLanes magnitude = __builtin_ia32_sqrtps(1.0f - s * s);
    const FloatLanes c = ((half > 0.25f) & (half < 0.75f)) ? zero - magnitude : magnitude;
    return (s - c) / (s + c);
}

// One channel's coefficient at every knot; the knots are independent, so
// this runs at the processor's full width rather than at a chain's pace.
void workOutKnots(const Knots& knots, float offset, float ln10, float halfPeriod, float* out) {
    for (int k = 0; k <= knots.last; k += 4) {
        FloatLanes phase, depth;
        std::memcpy(&phase, knots.phase + k, sizeof phase);
        std::memcpy(&depth, knots.depth + k, sizeof depth);
        const FloatLanes a = allpassCoefficients(phase + offset, depth, ln10, halfPeriod);
        std::memcpy(out + k, &a, sizeof a);
    }
}

}  // namespace

void drawCoefficients(const Knots& knots, float ln10, float halfPeriod, bool stereo, FloatLanes* pairs) {
    float left[kMaxKnots], right[kMaxKnots] = {};
    workOutKnots(knots, 0.0f, ln10, halfPeriod, left);
    if (stereo) workOutKnots(knots, 0.25f, ln10, halfPeriod, right);
    for (int k = 0; k < knots.last; ++k) {
        const FloatLanes from = {left[k], right[k], 0.0f, 0.0f}, to = {left[k + 1], right[k + 1], 0.0f, 0.0f};
        const FloatLanes step = (to - from) * (1.0f / kKnotSpacing);
        for (int m = 0; m < kKnotSpacing; ++m) pairs[k * kKnotSpacing + m] = from + step * float(m);
    }
}

}  // namespace phaser_sweep
