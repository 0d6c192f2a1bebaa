#pragma once
// The engine's per-pass statistics that hosted nodes add their plugin-link
// counters to; the engine zeroes it before each channel's node walk and owns
// the meaning of each index.
#include <cstdint>

struct HostCounters {
    static constexpr int kFields = 14;
    uint64_t fields[kFields] = {};

    uint64_t& operator[](int index) { return fields[index]; }
    uint64_t operator[](int index) const { return fields[index]; }
};
