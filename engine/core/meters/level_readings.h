#pragma once
// What the level thread takes from the engine each tick: the published
// meters, the limiter figures and the loudness readings of every output and
// route.
#include <array>

#include "engine/core/meters/loudness_meters.h"

struct MeterLevels {
    std::array<float, 7> inputPeakDb{};
    std::array<float, 7> inputRmsDb{};
    std::array<float, 7> inputPrePeakDb{};
    std::array<float, 12> outputPeakDb{};
    std::array<float, 12> outputRmsDb{};
};

struct LimiterLevels {
    std::array<float, 12> gainReductionDb{};
    std::array<float, 12> dutyPct{};
};

struct OutputLevelsReading {
    std::array<OutputLoudnessReading, 12> outputs{};
    std::array<std::array<float, 12>, 7> routeLufs{};
    std::array<PairedLoudnessReading, 12> paired{};
};
