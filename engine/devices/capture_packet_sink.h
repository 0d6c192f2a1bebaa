#pragma once
// What a drain thread does with one packet's samples: put them into the
// capture ring (zeros for a silent packet) and count what was appended,
// clipped, dropped or too large for the scratch buffer. Never allocates.
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/devices/capture_packet.h"
#include "engine/devices/sample_ring.h"

struct DrainCounters {
    std::atomic<uint64_t> droppedFrames{0};
    std::atomic<uint64_t> discontinuities{0};
    std::atomic<uint64_t> appendedSamples{0};
    std::atomic<uint64_t> clippedSamples{0};
    std::atomic<uint64_t> oversizedFrames{0};
};

// Magnitude at which a captured sample counts as clipped: full scale of 16-bit audio.
inline constexpr float kClipThreshold = 32767.0f / 32768.0f;

struct CapturePacketSink {
    SampleRing* ring = nullptr;
    std::vector<float>* scratch = nullptr;  // one packet's room, sized at opening
    DrainCounters* counters = nullptr;
    uint32_t channels = 2;
    bool loopback = false;

    void take(const DrainPacket& packet) const;
};
