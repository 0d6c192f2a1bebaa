#pragma once
// The once-a-second line that says how many mix ticks the engine withheld
// audio on since the last second, in total, and on which channels and why.
#include <array>
#include <cstdint>
#include <string>

constexpr size_t kWithheldReasons = 3;  // catch-up, empty, short
constexpr size_t kWithheldCounts = 7 * kWithheldReasons;

// The counts the last call saw; zeros before the first.
struct WithheldTicksState {
    std::array<uint64_t, kWithheldCounts> previous{};
};

// counters: 3 per channel for channels 0 to 6. True (with the line, without
// its tag, in `text`) when any count grew; updates the previous counts.
bool reportWithheldTicks(WithheldTicksState& state, const uint64_t* counters, std::string& text);
