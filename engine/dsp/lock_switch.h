#pragma once
// The lock state machine every node carries: a lock makes the node pass its
// input undelayed (latency 0) and is entered or left only at a quiet moment,
// with a short crossfade, so a chain's timing never jumps audibly.
#include <cstdint>
#include <vector>

struct LockSwitch {
    static constexpr int kCrossfadeFrames = 960;
    static constexpr int kMaxWaitFrames = 144000;  // 3 s at 48 kHz: switch at the latest then
    static constexpr int kQuietMarginFrames = 2400;  // 50 ms of quiet beyond the latency
    static constexpr float kQuietPeak = 0.00316f;   // about -50 dBFS

    uint8_t requestedLock = 0;
    uint8_t effectiveLock = 0;
    uint8_t started = 0;
    int32_t quietFrames = 0;
    int32_t waitFrames = 0;
    int32_t crossfadeRemaining = 0;
    int32_t captureDelay = 0;
    int32_t crossfadeChannels = 0;
    std::vector<float> crossfadeBuffer;
};
