#pragma once
// The two-stage K-weighting filter of loudness measurement at 48 kHz (a high
// shelf for the head's effect, then a high-pass), one audio channel's state.
// Single-precision transposed direct form II, as the block powers expect.
#include <array>
#include <cmath>

struct KWeighting {
    std::array<float, 4> state{};  // shelf s1, s2; high-pass s1, s2

    float process(float x) noexcept {
        constexpr float b0 = 1.5351249f, b1 = -2.6916962f, b2 = 1.1983929f;
        constexpr float a1 = -1.6906593f, a2 = 0.73248076f;
        constexpr float c1 = -1.9900475f, c2 = 0.99007225f;
        const float y = b0 * x + state[0];
        state[0] = b1 * x - a1 * y + state[1];
        state[1] = b2 * x - a2 * y;
        const float z = y + state[2];
        state[2] = -2.0f * y - c1 * z + state[3];
        state[3] = y - c2 * z;
        return z;
    }

    // Silence in keeps silence out once the state has decayed to zero.
    bool atRest() const noexcept { return state[0] == 0.0f && state[1] == 0.0f && state[2] == 0.0f && state[3] == 0.0f; }

    // One non-finite sample would otherwise keep the filter's state non-finite,
    // and every later block with it, for as long as the engine runs.
    void healIfNotFinite() noexcept {
        for (float v : state)
            if (!std::isfinite(v)) {
                state = {};
                return;
            }
    }
};
