#pragma once
// One packet as a capture client hands it to a drain thread.
#include <cstdint>

enum CapturePacketFlag : uint32_t {
    kPacketDiscontinuity = 1,
    kPacketSilent = 2,
    kPacketTimestampError = 4,
};

struct DrainPacket {
    const float* data = nullptr;  // interleaved 32-bit float; unused when silent
    uint32_t frames = 0;
    uint32_t flags = 0;
    uint64_t devicePosition = 0;
    uint64_t qpcPosition = 0;
};
