#pragma once
// The state of one channel of the 4x oversampler; nodes that oversample keep
// one per channel and reset it when their oversampling is switched.
#include <cstdint>

struct OversamplerState {
    float inputHistory[13] = {};
    int32_t inputPos = 0;
    float upsampledHistory[49] = {};
    int32_t upsampledPos = 0;
};

inline void resetOversamplerState(OversamplerState& state) { state = OversamplerState{}; }
