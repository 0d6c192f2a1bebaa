#pragma once
// The input guard of the EQ family's filters: a sample they cannot take (NaN,
// infinity) is filtered as silence and counted in the node's rejectedSamples.
// In a filter's state it would otherwise mute the node for good.
#include <cmath>
#include <cstdint>

inline float trustedSample(float x, uint64_t& rejected) {
    if (std::isfinite(x)) return x;
    ++rejected;
    return 0.0f;
}
