#include "engine/devices/released_input_counters.h"

#include "engine/devices/stream_state.h"

void storeReleasedInputCounters(ReleasedInputCounters& slot, const StreamState& s) noexcept {
    std::array<uint64_t, kReleasedInputCounterCount> v{};
    const CaptureDeviceRecord& device = s.device;
    if (device.asio || device.busSource) {
        // Streams that no drain thread or capture client fed leave nothing to add.
    } else if (device.drain) {
        const DrainCounters& d = device.drain->counters;
        const PublishedClockStats& clock = device.drain->clock.published;
        v = {d.droppedFrames.load(),     d.discontinuities.load(),      d.oversizedFrames.load(),
             d.appendedSamples.load(),   d.clippedSamples.load(),       clock.packets.load(),
             clock.discontinuityPackets.load(), clock.gaps.load(),      clock.overlaps.load(),
             clock.positionAdvance.load(), clock.qpcAdvance.load()};
    } else {
        const InlineCaptureCounters& in = s.mix.inlineCounters;
        v[kReleasedDiscontinuities] = in.discontinuities.load();
        v[kReleasedAppendedSamples] = in.appendedFrames.load() * uint64_t(device.channels > 0 ? device.channels : 1);
        v[kReleasedClippedSamples] = in.clippedSamples.load();
    }
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) slot[i].store(v[i], std::memory_order_relaxed);
}

void foldReleasedInputCounters(ReleasedInputCounters& slot, CaptureCounterTotals& totals) noexcept {
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) {
        const uint64_t v = slot[i].exchange(0, std::memory_order_relaxed);
        if (v) totals[i].add(v);
    }
}
