/*
 * Moves one packet's samples into the ring and keeps the counters in step with what happened to
 * them. take refuses a packet larger than the scratch buffer, substitutes zeros for a silent one
 * and counts clipping only outside loopback. The ring, scratch and counters are borrowed and must
 * be set before the first call.
 */
#include "engine/devices/capture_packet_sink.h"

#include <algorithm>
#include <cmath>

namespace {

uint64_t countClipped(const float* samples, uint64_t count) {
    uint64_t clipped = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (std::fabs(samples[i]) >= kClipThreshold) ++clipped;
    }
    return clipped;
}

}  // namespace

void CapturePacketSink::take(const DrainPacket& packet) const {
    if (packet.flags & kPacketDiscontinuity) counters->discontinuities.fetch_add(1, std::memory_order_relaxed);
    const uint64_t samples = static_cast<uint64_t>(packet.frames) * channels;
    // This also keeps the silent fill below within the scratch buffer, which is never grown here.
    if (samples > scratch->size()) {
        counters->oversizedFrames.fetch_add(packet.frames, std::memory_order_relaxed);
        return;
    }
    if (samples == 0) return;
    const float* source = packet.data;
    if (packet.flags & kPacketSilent) {
        std::fill_n(scratch->begin(), samples, 0.0f);
        source = scratch->data();
    }
    const uint64_t clipped = loopback ? 0 : countClipped(source, samples);
    const RingWriteResult written = ring->write(source, samples, channels);
    if (written.droppedFrames) counters->droppedFrames.fetch_add(written.droppedFrames, std::memory_order_relaxed);
    // Clipped samples are added only when the ring stored the packet, so they stay a subset of the
    // appended ones.
    if (written.stored && !loopback) {
        counters->appendedSamples.fetch_add(samples, std::memory_order_relaxed);
        counters->clippedSamples.fetch_add(clipped, std::memory_order_relaxed);
    }
}
