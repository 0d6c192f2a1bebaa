#pragma once
// What the mix thread counts of a channel's recovery after a clock skip: the
// frames its ring trim dropped, the catch-ups that waited for the source, and
// the frames its routes skipped to catch up (each route also counts its own
// skip among its discarded frames).
#include <array>

#include "engine/base/shared_counter.h"

enum CatchUpCounter : size_t {
    kCatchUpTrimFrames,        // frames a drained ring's trim dropped
    kCatchUpWaits,             // catch-ups that waited a pass for the source
    kCatchUpSkipFrames,        // frames the channel's routes skipped to catch up
    kCatchUpBeyondOwedFrames,  // of them, frames beyond what the skip owed
    kCatchUpCounterCount
};

inline constexpr std::array<CounterSpec, kCatchUpCounterCount> kCatchUpCounterSpecs = [] {
    using namespace counter_rows;
    return std::array<CounterSpec, kCatchUpCounterCount>{{
        {nullptr, M, T},
        {nullptr, M, T},
        {nullptr, M, T},
        {nullptr, M, T},
    }};
}();

using CatchUpCounterBlock = CounterBlock<kCatchUpCounterSpecs>;
