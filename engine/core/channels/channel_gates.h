#pragma once
// The channels' mute and solo gains, moved once per pass toward what mute and
// solo ask for; the sends ramp each channel from its start value to its end.
#include <array>
#include <cstddef>

#include "engine/core/channels/channel_state.h"
#include "engine/core/outputs/output_stage.h"

// Returns every channel's gain at the start of the pass and leaves the end
// value in audibleGain. Real-time.
template <size_t N>
std::array<float, N> advanceChannelGates(std::array<ChannelState, N>& channels, const PassRamp& ramp) noexcept {
    bool anySoloed = false;
    for (const ChannelState& c : channels) anySoloed = anySoloed || c.soloed;
    std::array<float, N> starts{};
    for (size_t i = 0; i < N; ++i) {
        ChannelState& c = channels[i];
        starts[i] = c.audibleGain;
        const float target = anySoloed ? (c.soloed ? 1.0f : 0.0f) : (c.muted ? 0.0f : 1.0f);
        c.audibleGain = stepToward(c.audibleGain, target, ramp);
    }
    return starts;
}
