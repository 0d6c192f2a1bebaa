#include "engine/core/channels/capture_counter_publication.h"

#include "engine/core/meters/health_counters.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/devices/device_hand_over.h"
#include "engine/devices/stream_state.h"

namespace {

uint64_t carried(const CaptureCounterTotals& totals, ReleasedInputCounter which) noexcept {
    return totals[which].value;
}

}  // namespace

void publishCaptureCounters(const MixRecords& records, uint32_t channel, const StreamState& stream) noexcept {
    if (channel >= HealthCounters::kChannels) return;
    const CaptureDeviceRecord& device = stream.device;
    const CaptureCounterTotals& totals = records.handOver.streams.inputTotals[channel];
    CaptureHealth& capture = records.published.health.capture[channel];
    CaptureClockHealth& clock = records.published.health.captureClock[channel];
    if (device.drain) {
        const CaptureDrain& drain = *device.drain;
        const DrainCounters& d = drain.counters;
        capture.overrunFrames.set(carried(totals, kReleasedDroppedFrames) + d.droppedFrames.load());
        capture.discontinuityFlags.set(carried(totals, kReleasedDiscontinuities) + d.discontinuities.load());
        capture.oversizePacketFrames.set(carried(totals, kReleasedOversizedFrames) + d.oversizedFrames.load());
        const PublishedClockStats& stats = drain.clock.published;
        clock.packets.set(carried(totals, kReleasedPackets) + stats.packets.load(std::memory_order_relaxed));
        clock.gaps.set(carried(totals, kReleasedGaps) + stats.gaps.load(std::memory_order_relaxed));
        clock.overlaps.set(carried(totals, kReleasedOverlaps) + stats.overlaps.load(std::memory_order_relaxed));
        const uint32_t mmcss = drain.mmcssStatus.load(std::memory_order_relaxed);
        if (mmcss != 0) capture.drainMmcssFallback.raiseTo(mmcss == 2 ? 2 : 1);
        capture.appendedSamples.set(carried(totals, kReleasedAppendedSamples) + d.appendedSamples.load());
        capture.clippedSamples.set(carried(totals, kReleasedClippedSamples) + d.clippedSamples.load());
        const uint64_t waiting = drain.ring.available();
        capture.ringFillMax.updateMax(waiting > UINT32_MAX - 1 ? UINT32_MAX - 1 : uint32_t(waiting));
        return;
    }
    const InlineCaptureCounters& in = stream.mix.inlineCounters;
    const uint64_t channels = device.channels > 0 ? uint64_t(device.channels) : 1;
    capture.overrunFrames.set(carried(totals, kReleasedDroppedFrames));
    capture.discontinuityFlags.set(carried(totals, kReleasedDiscontinuities) + in.discontinuities.load());
    capture.appendedSamples.set(carried(totals, kReleasedAppendedSamples) + in.appendedFrames.load() * channels);
    capture.clippedSamples.set(carried(totals, kReleasedClippedSamples) + in.clippedSamples.load());
}
