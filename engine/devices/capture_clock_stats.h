#pragma once
// Clock statistics of a capture stream: packets, discontinuities, gaps and
// overlaps in the device position, and how far the device and performance
// counter positions advanced, with copies other threads may read.
#include <atomic>
#include <cstdint>

#include "engine/devices/capture_packet.h"

struct PublishedClockStats {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> discontinuityPackets{0};
    std::atomic<uint64_t> gaps{0};
    std::atomic<uint64_t> overlaps{0};
    std::atomic<uint64_t> positionAdvance{0};
    std::atomic<uint64_t> qpcAdvance{0};
    // When the newest packet's last frame was captured, on the performance
    // counter (0 until the rate is known): how long ago the device last
    // handed over audio, which a backlog counted in whole packets hides.
    std::atomic<int64_t> newestEndQpc{0};
    // The ring's write position (in samples) just after that packet went in.
    // The pair is published under stampVersion (odd while it changes), so a
    // reader never pairs one packet's time with another packet's position.
    std::atomic<uint64_t> newestEndRingSamples{0};
    std::atomic<uint32_t> stampVersion{0};
};

// The newest packet's capture time and where it ends in the ring.
struct CaptureStamp {
    int64_t endQpc = 0;
    uint64_t endRingSamples = 0;
};
// Reads the published pair; false while the drain is changing it or before
// the rate is known. Never waits.
bool readCaptureStamp(const PublishedClockStats& published, CaptureStamp& stamp) noexcept;

struct CaptureClockStats {
    uint64_t packets = 0;
    uint64_t discontinuityPackets = 0;
    uint64_t gaps = 0;
    uint64_t overlaps = 0;
    uint64_t positionAdvance = 0;
    uint64_t qpcAdvance = 0;
    bool havePrevious = false;
    uint64_t previousPosition = 0;
    uint64_t previousQpc = 0;
    uint32_t previousFrames = 0;
    PublishedClockStats published;
    int64_t newestEndQpc = 0;  // of the packet noted last; 0 until the rate is known

    void notePacket(const DrainPacket& packet);
    // After the packet noted last went into the ring: publishes its capture
    // time with the ring's write position.
    void noteRingEnd(uint64_t ringWriteSamples);

private:
    void publish();
};
