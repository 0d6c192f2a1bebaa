#pragma once
// What the mix thread counts of each channel's input as it moves the
// stream's frames into the channel: declared once for the capture line.
#include <array>

#include "engine/base/shared_counter.h"

enum CaptureCounter : size_t {
    kCaptureAppendedMin,  // fewest frames a pass moved from the stream
    kCaptureAppendedMax,  // most frames a pass moved
    // After a clock skip:
    kCaptureResyncTrimFrames,       // frames cut from a drained capture's ring
    kCaptureCatchUpWaits,           // skips after which a pass went by with nothing new
    kCaptureCatchUpSkipFrames,      // frames the routes jumped once audio flowed again
    kCaptureSkipBeyondOwedFrames,   // the part of those jumps beyond what the skip owed
    kCaptureCounterCount
};

inline constexpr std::array<CounterSpec, kCaptureCounterCount> kCaptureCounterSpecs = [] {
    using namespace counter_rows;
    return std::array<CounterSpec, kCaptureCounterCount>{{
        {"appended_min", M, CounterKind::windowMin},
        {"appended_max", M, CounterKind::windowMax},
        {"resync_trim_frames", M, T},
        {"catchup_waits", M, T},
        {"catchup_skip_frames", M, T},
        {"skip_beyond_owed_frames", M, T},
    }};
}();

using CaptureCounterBlock = CounterBlock<kCaptureCounterSpecs>;
