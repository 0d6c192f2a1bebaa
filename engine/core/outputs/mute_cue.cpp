/*
 * Synthesizes the cue sample by sample from a time position, with no stored audio. setMuteCue
 * leaves a packed request, advanceMuteCue takes it once per pass and resets the positions, and
 * mixMuteCue then plays from each output's own position. Advancing must come before that pass's
 * mixing.
 */
#include "engine/core/outputs/mute_cue.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// A cue keeps its outputs counting this long after its last tone.
constexpr double kTailSeconds = 0.25;

double cueLengthSeconds(uint32_t mode) noexcept {
    // Summed left to right as written, so the frame count matches to the sample.
    return mode == kCueTalk ? 0.08 + 0.07 + 0.08 : 0.07 + 0.025 + 0.09;
}

double cueSample(uint32_t mode, double t) noexcept {
    if (mode == kCueTalk) {
        const double secondStart = 0.08 + 0.07;
        const double secondEnd = 0.08 + 0.07 + 0.08;
        if (t < 0.08) return 0.07 * cueTone(392.0, t, 0.08, 0.008, 0.04, 0.06);
        if (t >= secondStart && t < secondEnd) return 0.07 * cueTone(392.0, t - secondStart, 0.08, 0.008, 0.04, 0.06);
        return 0.0;
    }
    const double first = mode == kCueMute ? 880.0 : 587.0;
    const double second = mode == kCueMute ? 587.0 : 880.0;
    if (t < 0.07) return 0.1 * cueTone(first, t, 0.07, 0.004, 0.025, 0.12);
    if (t >= 0.095 && t < 0.185) return 0.1 * cueTone(second, t - 0.095, 0.09, 0.004, 0.025, 0.12);
    return 0.0;
}

}  // namespace

// The smallest of full level, attack and decay wins: with a 0.004 s attack, t = 0.002 gives 0.5.
// Past the duration the decay term turns negative and is held at 0.
double cueTone(double f, double t, double duration, double attack, double decay, double h) noexcept {
    const double envelope = std::max(0.0, std::min({1.0, t / attack, (duration - t) / decay}));
    return envelope * (std::sin(2.0 * kPi * f * t) + h * std::sin(4.0 * kPi * f * t));
}

void setMuteCue(MuteCueState& state, uint32_t mode, uint32_t channel) noexcept {
    // Mute on channel 3 packs as 1 + 12 = 13, which unpacks as 13 / 4 = 3 and 13 % 4 = 1. Modes
    // start at 1, so 0 stays free to mean no request.
    if (channel < 7 && mode != kCueNone) state.request.store(mode + 4 * channel, std::memory_order_relaxed);
}

void advanceMuteCue(MuteCueState& state, uint32_t frames, double rate) noexcept {
    if (state.mode != kCueNone) {
        // Adds the previous pass's frames, since this pass's have not been played yet.
        state.elapsed += state.lastFrames;
        const double end = std::ceil(cueLengthSeconds(state.mode) * rate) + std::floor(kTailSeconds * rate);
        if (double(state.elapsed) >= end) state.mode = kCueNone;
    }
    const uint32_t taken = state.request.exchange(0, std::memory_order_acq_rel);
    if (taken != 0) {
        state.elapsed = 0;
        state.channel = int32_t(taken / 4);
        state.mode = taken % 4;
        for (uint32_t& p : state.outputPosition) p = 0;
    }
    state.lastFrames = frames;
}

void mixMuteCue(MuteCueState& state, uint32_t output, float* block, uint32_t frames, int32_t channels, double rate,
                float level) noexcept {
    if (state.mode == kCueNone || output >= MuteCueState::kOutputs) return;
    const uint32_t start = state.outputPosition[output];
    // Moves before the level check, so an output that becomes audible midway joins the cue in step
    // instead of starting it late.
    state.outputPosition[output] = start + frames;
    if (!(level > 0.0f) || frames == 0 || channels < 1) return;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(start + i) / rate;
        const float s = float(cueSample(state.mode, t)) * level;
        float* frame = block + size_t(i) * size_t(channels);
        for (int32_t ch = 0; ch < channels; ++ch) frame[ch] = std::clamp(frame[ch] + s, -1.0f, 1.0f);
    }
}
