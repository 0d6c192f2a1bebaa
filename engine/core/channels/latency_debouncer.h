#pragma once
// Holds a channel's latency (or offset) until the same value has been seen
// for long enough, so alignment does not chase every momentary change.
#include <cstdint>

struct LatencyDebouncer {
    int32_t candidate = -1;
    int32_t count = 0;
    int32_t stable = 0;
};
