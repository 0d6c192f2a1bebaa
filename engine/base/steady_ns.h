#pragma once
// The monotonic clock in nanoseconds, for durations measured off the audio path.
#include <chrono>
#include <cstdint>

inline int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
