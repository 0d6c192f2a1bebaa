#pragma once
// Conditioning of a stereo input before the rack: which input side feeds the
// strip (both, left only, right only), crossfaded over 384 frames when the
// choice changes, and the mono sum, faded in and out at the same pace.
#include <array>
#include <cstdint>

struct InputSideState {
    uint32_t side = 0;  // 0 both, 1 left, 2 right
    std::array<float, 3> weights{1.0f, 0.0f, 0.0f};  // crossfade weights of sides 0, 1, 2; they sum to 1
    uint8_t sideSettledStereo = 1;  // side 0 held full weight when this pass began
    uint8_t rightSilent = 0;    // one pass: the right input carried nothing
    float monoAmount = 0.0f;    // 0..1, how far the mono sum is applied
};

constexpr float kSideStep = 1.0f / 384.0f;

// The weights jump to the current side (a new stream starts without a fade).
void snapInputSide(InputSideState& state) noexcept;
// Rewrites the block in place so that the chosen side feeds both channels.
// Blocks of fewer than 2 channels are left alone. Real-time.
void applyInputSide(InputSideState& state, float* block, uint32_t frames, uint32_t channels) noexcept;
// Moves the mono sum toward on (mono asked, side 0 at full weight) or off and
// applies it: at full amount both channels carry left + right. Real-time.
void applyMonoSum(InputSideState& state, bool mono, float* block, uint32_t frames, uint32_t channels) noexcept;
