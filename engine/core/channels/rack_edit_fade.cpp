/*
 * Hides the step a rack edit makes: arming restarts a 240-frame countdown, and processed blocks
 * are blended from the held frame towards their own samples until it runs out.
 */
#include "engine/core/channels/rack_edit_fade.h"

#include <algorithm>

void armRackEditFade(RackEditFade& fade) noexcept { fade.remaining = RackEditFade::kFrames; }

void applyRackEditFade(RackEditFade& fade, float* block, uint32_t frames, uint32_t channels) noexcept {
    if (frames == 0 || channels == 0) return;
    const uint32_t kept = std::min(channels, RackEditFade::kMaxChannels);
    for (uint32_t f = 0; f < frames && fade.remaining > 0; ++f, --fade.remaining) {
        // With 240 frames left w is 1/240; with one left it is exactly 1, the unfaded sample.
        const float w = float(RackEditFade::kFrames - fade.remaining + 1) / float(RackEditFade::kFrames);
        float* frame = block + size_t(f) * channels;
        for (uint32_t ch = 0; ch < kept; ++ch) frame[ch] = fade.held[ch] * (1.0f - w) + frame[ch] * w;
    }
    if (fade.remaining > 0) return;  // the fade goes on from the same frame in the next pass
    const float* last = block + size_t(frames - 1) * channels;
    for (uint32_t ch = 0; ch < kept; ++ch) fade.held[ch] = last[ch];
}
