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
        const uint64_t expected = previousPosition + previousFrames;
        if (packet.devicePosition > expected) gaps += 1;
        if (packet.devicePosition < expected) overlaps += 1;
        if (packet.devicePosition > previousPosition && packet.qpcPosition > previousQpc) {
            positionAdvance += packet.devicePosition - previousPosition;
            qpcAdvance += packet.qpcPosition - previousQpc;
        }
    }
    if (positionAdvance > 0)
        published.newestEndQpc.store(int64_t(packet.qpcPosition) +
                                         int64_t(double(packet.frames) * double(qpcAdvance) / double(positionAdvance)),
                                     std::memory_order_relaxed);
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
