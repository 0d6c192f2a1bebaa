/*
 * Crossfades a stereo block between its input sides, then blends in a mono sum, both in place.
 * applyInputSide must run first in a pass, because it records whether stereo already held full
 * weight and applyMonoSum raises the sum only then. In return, a non-zero monoAmount holds
 * applyInputSide on side 0, so the two fades never overlap.
 */
#include "engine/core/channels/input_side.h"

#include <algorithm>

namespace {

// Grows the effective side's weight by one step and shares what is left
// between the other two in their old proportion.
void stepWeights(std::array<float, 3>& w, uint32_t side) noexcept {
    w[side] = std::min(w[side] + kSideStep, 1.0f);
    const uint32_t a = (side + 1) % 3, b = (side + 2) % 3;
    const float others = w[a] + w[b];
    // Scaling the other two keeps the sum at 1: from {1, 0, 0} toward side 2, one step gives
    // {383/384, 0, 1/384}. Once the side reaches 1 the scale is 0, which clears the rest.
    const float scale = others > 0.0f ? (1.0f - w[side]) / others : 0.0f;
    w[a] *= scale;
    w[b] *= scale;
}

}  // namespace

void snapInputSide(InputSideState& s) noexcept {
    const uint32_t side = s.side > 2 ? 0 : s.side;
    s.weights = {0.0f, 0.0f, 0.0f};
    s.weights[side] = 1.0f;
}

void applyInputSide(InputSideState& s, float* block, uint32_t frames, uint32_t channels) noexcept {
    // The mono sum fades out before another side fades in.
    uint32_t side = s.monoAmount > 0.0f ? 0 : s.side;
    s.sideSettledStereo = s.weights[0] >= 1.0f;
    // The flag is consumed before the early return, so it never carries into a later pass.
    const bool rightSilent = s.rightSilent != 0;
    s.rightSilent = 0;
    if (channels < 2 || frames == 0 || !block) return;
    if (side > 2) side = 0;

    uint32_t i = 0;
    for (; i < frames && s.weights[side] < 1.0f; ++i) {
        stepWeights(s.weights, side);
        float* f = block + size_t(i) * channels;
        const float left = f[0], right = f[1];
        const float w0 = s.weights[0], w1 = s.weights[1], w2 = s.weights[2];
        f[0] = left * w0 + left * w1 + right * w2;
        f[1] = (rightSilent ? left : right) * w0 + left * w1 + right * w2;
    }
    // Once settled, plain stereo needs no rewriting; side 0 with a silent right input falls
    // through and copies left into right.
    if (side == 0 && !rightSilent) return;
    for (; i < frames; ++i) {
        float* f = block + size_t(i) * channels;
        if (side == 2)
            f[0] = f[1];
        else
            f[1] = f[0];
    }
}

void applyMonoSum(InputSideState& s, bool mono, float* block, uint32_t frames, uint32_t channels) noexcept {
    if (channels < 2 || !block) return;
    const float target = (mono && s.side == 0 && s.sideSettledStereo) ? 1.0f : 0.0f;
    if (target == 0.0f && s.monoAmount <= 0.0f) return;
    float a = s.monoAmount;
    for (uint32_t i = 0; i < frames; ++i) {
        // The clamp to target stops the ramp from overshooting in either direction.
        a = target > a ? std::min(a + kSideStep, target) : std::max(a - kSideStep, target);
        if (a <= 0.0f) continue;
        float* f = block + size_t(i) * channels;
        const float sum = f[0] + f[1];
        f[0] = f[0] * (1.0f - a) + sum * a;
        f[1] = f[1] * (1.0f - a) + sum * a;
    }
    s.monoAmount = a;
}
