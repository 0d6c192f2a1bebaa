/*
 * Runs a channel's block through its live persona stage and fades the result in after a swap;
 * without a stage, the block is silenced if its pending bit is set and otherwise passes unchanged.
 */
#include "engine/core/channels/persona_input.h"

#include <algorithm>
#include <cstring>

#include "engine/core/persona_state.h"

namespace {
constexpr float kFadeFrames = 480.0f;  // 10 ms at 48000 Hz
}

void pullStripInput(const PersonaState& persona, uint32_t c, float* block, uint32_t frames, uint32_t channels) noexcept {
    PersonaStage* stage = persona.liveStage[c].load(std::memory_order_acquire);
    if (!stage) {
        if ((persona.personaPendingMask.load(std::memory_order_relaxed) >> c) & 1u)
            std::memset(block, 0, sizeof(float) * size_t(frames) * channels);
        return;
    }
    stage->process(block, int(frames), int(channels));
    PersonaFade& fade = persona.fade[c];
    const uint32_t generation = persona.swapFadeGeneration[c].load(std::memory_order_acquire);
    // A new generation restarts the fade from zero, even if an earlier one was still rising.
    if (generation != fade.seenGeneration) {
        fade.seenGeneration = generation;
        fade.gain = 0.0f;
    }
    if (fade.gain >= 1.0f) return;
    for (uint32_t f = 0; f < frames; ++f) {
        const float g = std::min(1.0f, fade.gain + float(f) / kFadeFrames);
        for (uint32_t ch = 0; ch < channels; ++ch) block[size_t(f) * channels + ch] *= g;
    }
    // Carries the ramp across blocks: after 128 frames from zero the gain is 128/480, about 0.27,
    // where the next block starts.
    fade.gain = std::min(1.0f, fade.gain + float(frames) / kFadeFrames);
}

int32_t personaLatencyFrames(const PersonaState& persona, uint32_t c) noexcept {
    PersonaStage* stage = persona.liveStage[c].load(std::memory_order_acquire);
    return stage ? stage->latencyFrames() : 0;
}
