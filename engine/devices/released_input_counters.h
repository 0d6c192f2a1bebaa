#pragma once
// The counts a capture stream leaves behind when the device thread releases
// it, and a channel's totals over every stream it had, so that a stream
// change never makes a channel's counter go back.
#include <array>
#include <atomic>
#include <cstdint>

#include "engine/base/mirrored_counter.h"

struct StreamState;

enum ReleasedInputCounter : uint32_t {
    kReleasedDroppedFrames,
    kReleasedDiscontinuities,
    kReleasedOversizedFrames,
    kReleasedAppendedSamples,
    kReleasedClippedSamples,
    kReleasedPackets,
    kReleasedDiscontinuityPackets,
    kReleasedGaps,
    kReleasedOverlaps,
    kReleasedPositionAdvance,
    kReleasedQpcAdvance,
    kReleasedInputCounterCount,
};

// Written by the device thread before it asks the mix thread to fold them.
using ReleasedInputCounters = std::array<std::atomic<uint64_t>, kReleasedInputCounterCount>;
// The mix thread's totals; the health report reads the mirrors.
using CaptureCounterTotals = std::array<MirroredCounter, kReleasedInputCounterCount>;

// The stream's final counts, in the order above; an ASIO or bus-source
// stream leaves none.
void storeReleasedInputCounters(ReleasedInputCounters& slot, const StreamState& stream) noexcept;
// Adds the released counts to the totals and clears them.
void foldReleasedInputCounters(ReleasedInputCounters& slot, CaptureCounterTotals& totals) noexcept;
