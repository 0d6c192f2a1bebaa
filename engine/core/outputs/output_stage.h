#pragma once
// The last step every output takes before its samples leave: volume, the mute
// ramp and a soft clipper that bends everything above -3 dBFS toward 1.0.
#include <cstdint>

#include "engine/core/meters/meter_window.h"
#include "engine/core/outputs/output_counters.h"

constexpr float kSoftClipThreshold = 0.70794576f;  // -3 dBFS
constexpr float kSoftClipRange = 0.29205424f;      // 1 - threshold: the clipper never reaches 1.0
constexpr float kSoftClipDrive = 3.4240215f;
constexpr uint32_t kRampFrames = 240;

// Gain ramps move at most 1/240 per sample and only over the first 240
// samples of a pass; a shorter pass moves them proportionally less.
struct PassRamp {
    uint32_t length = kRampFrames;  // min(pass frames, 240)
    float maxStep = 1.0f;           // length / 240
};
PassRamp passRamp(uint32_t passFrames) noexcept;

// Moves a ramped gain one pass toward its target, by at most the pass's step.
float stepToward(float start, float target, const PassRamp& ramp) noexcept;

// A sample above -3 dBFS bends toward 1.0; anything quieter passes unchanged.
float softClip(float x) noexcept;

// What one output's stage counted over its life, plus this pass's deepest
// limiting (the smallest |out| / |in| of a limited sample; 1.0 when none).
struct OutputStageStats {
    uint64_t samples = 0;
    uint64_t limited = 0;
    uint32_t passLimited = 0;
    float passDeepestGain = 1.0f;
    uint8_t writtenThisPass = 0;
    MeterWindow meter;  // the output's level after the stage
};

// Publishes the clipper's share of a hardware output's pass of `frames` written.
inline void countLimitedSamples(OutputCounterBlock& counters, const OutputStageStats& stats, uint32_t frames) noexcept {
    counters.add(kOutLimiterSamples, uint64_t(frames) * 2);
    counters.add(kOutLimiterEngagedSamples, stats.passLimited);
}

// Applies volume x mute ramp and the soft clipper to `frames` interleaved
// stereo frames in place and counts what the clipper did. Real-time: no allocation.
void gainAndClipOutput(float* interleaved, uint32_t frames, float volume, float muteStart, float muteEnd,
                       const PassRamp& ramp, OutputStageStats& stats) noexcept;
// The output's meter takes the block as it leaves. Real-time.
void meterOutputBlock(const float* interleaved, uint32_t frames, OutputStageStats& stats) noexcept;
// Both, for an output whose block leaves as the clipper shaped it.
void applyOutputGainAndClip(float* interleaved, uint32_t frames, float volume, float muteStart, float muteEnd,
                            const PassRamp& ramp, OutputStageStats& stats) noexcept;
