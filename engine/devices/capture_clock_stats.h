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
};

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

    void notePacket(const DrainPacket& packet);

private:
    void publish();
};
