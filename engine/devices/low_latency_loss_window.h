#pragma once
// Judges whether a low-latency capture stream loses too much: windows of 500
// packets, a window is bad when a quarter or more of its packets were
// discontinuous, and three bad windows in a row condemn the stream.
#include <cstdint>

struct LowLatencyLossWindow {
    static constexpr uint32_t kWindowPackets = 500;
    static constexpr uint32_t kBadWindowsForVerdict = 3;

    uint32_t windowPackets = 0;
    uint32_t windowDiscontinuities = 0;
    uint32_t badWindows = 0;
    bool lossyVerdict = false;
    uint64_t badWindowPackets = 0;
    uint64_t badWindowDiscontinuities = 0;

    // True on the packet that brings the verdict; nothing counts after it.
    bool notePacket(bool discontinuous);
};
