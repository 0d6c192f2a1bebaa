#pragma once
// What the mix thread counts of each channel's input as it moves the
// stream's frames into the channel: declared once for the capture line.
#include <array>

#include "engine/base/shared_counter.h"

enum CaptureCounter : size_t {
    kCaptureAppendedMin,  // fewest frames a pass moved from the stream
    kCaptureAppendedMax,  // most frames a pass moved
    kCaptureCounterCount
};

inline constexpr std::array<CounterSpec, kCaptureCounterCount> kCaptureCounterSpecs{{
    {"appended_min", CounterWriter::mix, CounterKind::windowMin},
    {"appended_max", CounterWriter::mix, CounterKind::windowMax},
}};

using CaptureCounterBlock = CounterBlock<kCaptureCounterSpecs>;
