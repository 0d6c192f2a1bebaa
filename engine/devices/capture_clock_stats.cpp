/*
 * Turns the stamps of successive capture packets into running totals and an estimate of when the
 * newest packet ended. notePacket compares a packet with the one before it and publishes the
 * totals; noteRingEnd has to follow once the samples are in the ring, since it pairs that estimate
 * with the write position. readCaptureStamp fetches the pair without a lock, which relies on a
 * single thread doing the writing.
 */
#include "engine/devices/capture_clock_stats.h"

void CaptureClockStats::notePacket(const DrainPacket& packet) {
    packets += 1;
    if (packet.flags & kPacketDiscontinuity) discontinuityPackets += 1;
    if (packet.flags & kPacketTimestampError) {
        // A packet with an unreliable stamp is not compared, and leaves nothing
        // to compare the next one against.
        havePrevious = false;
        publish();
        return;
    }
    if (havePrevious) {
        // After 480 frames at position 1000, 1480 is expected: 1960 counts as a gap, 1200 as an
        // overlap.
        const uint64_t expected = previousPosition + previousFrames;
        if (packet.devicePosition > expected) gaps += 1;
        if (packet.devicePosition < expected) overlaps += 1;
        // Both positions must have moved forward, or the unsigned differences below would wrap.
        if (packet.devicePosition > previousPosition && packet.qpcPosition > previousQpc) {
            positionAdvance += packet.devicePosition - previousPosition;
            qpcAdvance += packet.qpcPosition - previousQpc;
        }
    }
    // The totals give counter units per frame: 1,000,000 units over 4,800 frames put the end of a
    // 480-frame packet 100,000 units after its stamp.
    if (positionAdvance > 0)
        newestEndQpc =
            int64_t(packet.qpcPosition) + int64_t(double(packet.frames) * double(qpcAdvance) / double(positionAdvance));
    havePrevious = true;
    previousPosition = packet.devicePosition;
    previousQpc = packet.qpcPosition;
    previousFrames = packet.frames;
    publish();
}

void CaptureClockStats::publish() {
    published.packets.store(packets, std::memory_order_relaxed);
    published.discontinuityPackets.store(discontinuityPackets, std::memory_order_relaxed);
    published.gaps.store(gaps, std::memory_order_relaxed);
    published.overlaps.store(overlaps, std::memory_order_relaxed);
    published.positionAdvance.store(positionAdvance, std::memory_order_relaxed);
    published.qpcAdvance.store(qpcAdvance, std::memory_order_relaxed);
}

void CaptureClockStats::noteRingEnd(uint64_t ringWriteSamples) {
    if (newestEndQpc == 0) return;
    const uint32_t version = published.stampVersion.load(std::memory_order_relaxed);
    published.stampVersion.store(version + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees either also sees the odd version.
    published.newestEndQpc.store(newestEndQpc, std::memory_order_release);
    published.newestEndRingSamples.store(ringWriteSamples, std::memory_order_release);
    published.stampVersion.store(version + 2, std::memory_order_release);
}

bool readCaptureStamp(const PublishedClockStats& published, CaptureStamp& stamp) noexcept {
    const uint32_t before = published.stampVersion.load(std::memory_order_acquire);
    // Version 0 means no pair has been stored yet; an odd version means a store is under way.
    if (before == 0 || (before & 1u) != 0) return false;
    stamp.endQpc = published.newestEndQpc.load(std::memory_order_acquire);
    stamp.endRingSamples = published.newestEndRingSamples.load(std::memory_order_acquire);
    // A changed version means the two values may not belong together; stamp has been overwritten
    // even though the result is false.
    return published.stampVersion.load(std::memory_order_relaxed) == before;
}
