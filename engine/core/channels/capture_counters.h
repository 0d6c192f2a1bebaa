#pragma once
// What the mix thread counts of each channel's input as it moves the
// stream's frames into the channel: declared once for the capture line.
#include <array>

#include "engine/base/shared_counter.h"

enum CaptureCounter : size_t {
    kCaptureAppendedMin,     // fewest frames a pass moved from the stream
    kCaptureAppendedMax,     // most frames a pass moved
    kCaptureReprimes,        // stalls that made the input start its drift lock over
    kCaptureDrainPriority,   // 1 a drain thread joined the "Pro Audio" task, 2 one fell back
    kCaptureCounterCount
};

// The state kCaptureDrainPriority samples, as a window maximum: a fallback
// anywhere in the window outranks the joins.
enum DrainPriority : uint64_t { kDrainNone, kDrainJoinedTask, kDrainFellBack };

inline constexpr std::array<CounterSpec, kCaptureCounterCount> kCaptureCounterSpecs{{
    {"appended_min", CounterWriter::mix, CounterKind::windowMin},
    {"appended_max", CounterWriter::mix, CounterKind::windowMax},
    {"reprimes", CounterWriter::mix, CounterKind::total},
    {"drain_mmcss_fallback", CounterWriter::mix, CounterKind::windowMax},
}};

using CaptureCounterBlock = CounterBlock<kCaptureCounterSpecs>;
