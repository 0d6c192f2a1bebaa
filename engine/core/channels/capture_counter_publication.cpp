/*
 * Writes each published figure as a sum, the channel's carried total plus the live stream's
 * running count, and sets it instead of adding to it, so publishing again does not count anything
 * twice. A stream with a drain is read from the drain's counters and returns early; one without is
 * read from the mix record's inline counters. Both ways use the same clock routine, which may skip
 * the position pair.
 */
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

void publishClockCounters(const CaptureCounterTotals& totals, const PublishedClockStats& stats,
                          CaptureClockHealth& clock) noexcept {
    constexpr auto kRelaxed = std::memory_order_relaxed;
    clock.packets.set(carried(totals, kReleasedPackets) + stats.packets.load(kRelaxed));
    clock.discontinuityPackets.set(carried(totals, kReleasedDiscontinuityPackets) +
                                   stats.discontinuityPackets.load(kRelaxed));
    clock.gaps.set(carried(totals, kReleasedGaps) + stats.gaps.load(kRelaxed));
    clock.overlaps.set(carried(totals, kReleasedOverlaps) + stats.overlaps.load(kRelaxed));
    // The drain stores the two advances one after the other: a pair taken
    // across a packet is off by that packet, so both are read twice and
    // published only when the readings agree.
    const uint64_t frames = stats.positionAdvance.load(std::memory_order_acquire);
    const uint64_t time = stats.qpcAdvance.load(std::memory_order_acquire);
    // A mismatch leaves both old values standing until a later pass, so frames and time still
    // belong together; the counts above are already published by then.
    if (stats.positionAdvance.load(std::memory_order_acquire) != frames ||
        stats.qpcAdvance.load(std::memory_order_acquire) != time)
        return;
    clock.positionFrames.set(carried(totals, kReleasedPositionAdvance) + frames);
    clock.time100ns.set(carried(totals, kReleasedQpcAdvance) + time);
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
        publishClockCounters(totals, drain.clock.published, clock);
        // A status of zero samples nothing; 2 is recorded as fallen back and any other value as
        // joined.
        const uint32_t mmcss = drain.mmcssStatus.load(std::memory_order_relaxed);
        if (mmcss != 0)
            records.published.health.captureIntake[channel].sample(kCaptureDrainPriority,
                                                                   mmcss == 2 ? kDrainFellBack : kDrainJoinedTask);
        capture.appendedSamples.set(carried(totals, kReleasedAppendedSamples) + d.appendedSamples.load());
        capture.clippedSamples.set(carried(totals, kReleasedClippedSamples) + d.clippedSamples.load());
        // A channel count of zero is taken as one, so the division below cannot fail; 960 waiting
        // samples on two channels are 480 frames.
        const uint64_t channels = device.channels > 0 ? uint64_t(device.channels) : 1;
        const uint64_t waiting = drain.ring.available() / channels;  // the ring holds interleaved samples
        // Clamped before the narrowing cast, which would otherwise wrap a large count to a small
        // one.
        capture.ringFillMax.updateMax(waiting > UINT32_MAX - 1 ? UINT32_MAX - 1 : uint32_t(waiting));
        return;
    }
    const InlineCaptureCounters& in = stream.mix.inlineCounters;
    const uint64_t channels = device.channels > 0 ? uint64_t(device.channels) : 1;
    // No live drop count is read on this path, so the carried total stands alone.
    capture.overrunFrames.set(carried(totals, kReleasedDroppedFrames));
    capture.discontinuityFlags.set(carried(totals, kReleasedDiscontinuities) + in.discontinuities.load());
    // The inline count is in frames while the published figure is in samples, so it is multiplied
    // first: 480 stereo frames add 960.
    capture.appendedSamples.set(carried(totals, kReleasedAppendedSamples) + in.appendedFrames.load() * channels);
    capture.clippedSamples.set(carried(totals, kReleasedClippedSamples) + in.clippedSamples.load());
    publishClockCounters(totals, in.clock.published, clock);
}
