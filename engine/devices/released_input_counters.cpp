/*
 * Moves a closing capture stream's counts into running totals in two steps: the store snapshots
 * whichever source fed the stream, and the fold later empties that snapshot into the totals. The
 * relaxed accesses order nothing by themselves, so the request between the two steps has to.
 */
#include "engine/devices/released_input_counters.h"

#include "engine/devices/stream_state.h"

namespace {

void storeClockCounters(std::array<uint64_t, kReleasedInputCounterCount>& v, const PublishedClockStats& clock) {
    v[kReleasedPackets] = clock.packets.load();
    v[kReleasedDiscontinuityPackets] = clock.discontinuityPackets.load();
    v[kReleasedGaps] = clock.gaps.load();
    v[kReleasedOverlaps] = clock.overlaps.load();
    v[kReleasedPositionAdvance] = clock.positionAdvance.load();
    v[kReleasedQpcAdvance] = clock.qpcAdvance.load();
}

}  // namespace

void storeReleasedInputCounters(ReleasedInputCounters& slot, const StreamState& s) noexcept {
    // Zeroed so that counts a source does not supply, such as an inline stream's dropped frames,
    // still overwrite the slot.
    std::array<uint64_t, kReleasedInputCounterCount> v{};
    const CaptureDeviceRecord& device = s.device;
    if (device.asio || device.busSource) {
        // Streams that no drain thread or capture client fed leave nothing to add.
    } else if (device.drain) {
        const DrainCounters& d = device.drain->counters;
        // Fills the first five entries in enum order and zeroes the rest, so the clock counts must
        // be stored afterwards.
        v = {d.droppedFrames.load(),   d.discontinuities.load(), d.oversizedFrames.load(),
             d.appendedSamples.load(), d.clippedSamples.load()};
        storeClockCounters(v, device.drain->clock.published);
    } else {
        const InlineCaptureCounters& in = s.mix.inlineCounters;
        v[kReleasedDiscontinuities] = in.discontinuities.load();
        // Converts frames to samples: 480 frames of 2 channels add 960.
        v[kReleasedAppendedSamples] = in.appendedFrames.load() * uint64_t(device.channels > 0 ? device.channels : 1);
        v[kReleasedClippedSamples] = in.clippedSamples.load();
        storeClockCounters(v, in.clock.published);
    }
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) slot[i].store(v[i], std::memory_order_relaxed);
}

void foldReleasedInputCounters(ReleasedInputCounters& slot, CaptureCounterTotals& totals) noexcept {
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) {
        const uint64_t v = slot[i].exchange(0, std::memory_order_relaxed);
        if (v) totals[i].add(v);
    }
}
