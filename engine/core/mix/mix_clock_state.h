#pragma once
// The mix thread's pacing state kept in the engine: written only by the mix
// thread; the atomics are what other threads read (tests and the status read
// the clock source; the pass count the device thread waits on is in the hand-over).
#include <atomic>
#include <cstdint>

enum class MixClockSource : uint8_t { none = 0, timer = 1, asio = 2 };

struct MixClockState {
    int64_t lastTickQpc = 0;  // 0: no previous tick
    double carriedFrames = 0.0;
    bool lastClockWasAsio = false;
    int64_t qpcFrequency = 0;  // read once
    int32_t pendingMeterFrames = 0;
    uint64_t passNumber = 0;   // plain: the bus writes compare it with their last pass
    std::atomic<MixClockSource> clockSource{MixClockSource::none};
    std::atomic<uint32_t> lastPassFrames{0};
};
