#pragma once
// Taking a node out of a channel's rack (or putting one in) changes the
// chain's output from one block to the next, and a node with latency even
// moves the signal in time: the first block after the edit fades from the
// last sample the channel gave out to the new chain's output, so the edit
// never steps further than the signal itself does.
#include <array>
#include <cstdint>

struct RackEditFade {
    static constexpr uint32_t kFrames = 240;
    static constexpr uint32_t kMaxChannels = 8;
    uint32_t remaining = 0;                   // frames of the fade still to come
    std::array<float, kMaxChannels> held{};   // the channel's last output frame before the edit
};

// Arms the fade from the frame the channel gave out last.
void armRackEditFade(RackEditFade& fade) noexcept;
// Applies what is left of the fade to a processed block, then remembers the
// block's last frame for the next edit.
void applyRackEditFade(RackEditFade& fade, float* block, uint32_t frames, uint32_t channels) noexcept;
