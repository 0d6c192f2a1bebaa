#pragma once
// How hard an output's soft clip worked: its deepest gain reduction since the
// last read and the share of samples above the knee over the last 60 seconds.
// Mix thread only.
#include <array>
#include <cstdint>

struct LimiterStats {
    float minRatio = 1.0f;
    std::array<float, 60> engaged{};
    std::array<float, 60> total{};
    uint32_t second = 0;
    uint32_t framesInSecond = 0;
};

struct LimiterReading {
    float gainReductionDb = 0.0f;
    float dutyPct = 0.0f;
};

// samples counts both channels; the frames it stands for advance the seconds.
void feedLimiterStats(LimiterStats& stats, uint32_t engagedSamples, uint32_t samples, float minRatio) noexcept;
// Gain reduction and duty; the smallest ratio starts over at 1.0.
LimiterReading readLimiterStats(LimiterStats& stats) noexcept;
