/*
 * Scales a stereo block by volume and a mute ramp, bends its peaks and meters the result, all in
 * place. One PassRamp, made from the pass length, bounds both how far stepToward may move a gain
 * and how many frames that move is spread over. Metering comes last, so it reads the samples after
 * the clipper.
 */
#include "engine/core/outputs/output_stage.h"

#include <algorithm>
#include <cmath>

PassRamp passRamp(uint32_t passFrames) noexcept {
    PassRamp ramp;
    ramp.length = std::min(passFrames, kRampFrames);
    ramp.maxStep = float(ramp.length) / float(kRampFrames);
    return ramp;
}

float stepToward(float start, float target, const PassRamp& ramp) noexcept {
    return start + std::clamp(target - start, -ramp.maxStep, ramp.maxStep);
}

float softClip(float x) noexcept {
    const float magnitude = std::fabs(x);
    // The negated test also sends NaN back unchanged.
    if (!(magnitude > kSoftClipThreshold)) return x;
    // Range times drive is 1, so the curve leaves the threshold at slope 1, without a kink. An
    // input of 1.0 gives 0.708 + 0.292 * tanh(1), about 0.930.
    const float bent = kSoftClipThreshold + kSoftClipRange * std::tanh((magnitude - kSoftClipThreshold) * kSoftClipDrive);
    return x < 0.0f ? -bent : bent;
}

void gainAndClipOutput(float* interleaved, uint32_t frames, float volume, float muteStart, float muteEnd,
                       const PassRamp& ramp, OutputStageStats& stats) noexcept {
    const uint32_t length = ramp.length;
    const float muteSlope = length > 0 ? (muteEnd - muteStart) / float(length) : 0.0f;
    uint32_t limited = 0;
    float deepest = 1.0f;
    for (uint32_t k = 0; k < frames; ++k) {
        // Capping k at length holds muteEnd for the rest of the pass.
        const float gain = volume * (muteStart + float(std::min(k, length)) * muteSlope);
        for (uint32_t side = 0; side < 2; ++side) {
            float& sample = interleaved[2 * k + side];
            const float x = gain * sample;
            if (std::fabs(x) > kSoftClipThreshold) {
                const float y = softClip(x);
                ++limited;
                deepest = std::min(deepest, std::fabs(y) / std::fabs(x));
                sample = y;
            } else {
                sample = x;
            }
        }
    }
    stats.samples += uint64_t(frames) * 2;
    stats.limited += limited;
    // Unlike the totals above, the two pass figures are overwritten, even with 0 and 1.0.
    stats.passLimited = limited;
    stats.passDeepestGain = deepest;
}

void meterOutputBlock(const float* interleaved, uint32_t frames, OutputStageStats& stats) noexcept {
    accumulateMeter(stats.meter, interleaved, frames * 2, 2, 1.0f);
    stats.writtenThisPass = 1;
}

void applyOutputGainAndClip(float* interleaved, uint32_t frames, float volume, float muteStart, float muteEnd,
                            const PassRamp& ramp, OutputStageStats& stats) noexcept {
    gainAndClipOutput(interleaved, frames, volume, muteStart, muteEnd, ramp, stats);
    meterOutputBlock(interleaved, frames, stats);
}
