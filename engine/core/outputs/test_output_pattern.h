#pragma once
// Test hook, not a feature: stands in for an output strip's samples where a
// test needs audio on an output before channel processing produces any. Set
// only through AudioEngine::setTestOutputPattern.
#include <array>
#include <atomic>
#include <cstdint>

struct TestOutputPattern {
    static constexpr uint32_t kPeriodFrames = 4800;

    std::atomic<uint32_t> outputMask{0};     // bit per output
    std::array<uint64_t, 12> nextFrame{};    // mix thread only

    // Frame n of the pattern: a rising ramp on the left that wraps every
    // 4800 frames, its negative on the right, so a recorder can check that
    // every frame arrived once and in order.
    static float left(uint64_t n) noexcept {
        return 0.5f * float(n % kPeriodFrames + 1) / float(kPeriodFrames);
    }
    // Writes frames stereo frames into block; mix thread only.
    void fill(uint32_t output, float* block, uint32_t frames) noexcept {
        uint64_t n = nextFrame[output];
        for (uint32_t i = 0; i < frames; ++i, ++n) {
            block[2 * i] = left(n);
            block[2 * i + 1] = -left(n);
        }
        nextFrame[output] = n;
    }
};
