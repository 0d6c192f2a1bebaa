#pragma once
// The voice build worker's own state between passes, and its maintenance
// pass (fault recovery, wedge check, idle check), which tests drive directly.
#include <array>
#include <cstdint>
#include <deque>

#include "engine/base/engine_shape.h"

class AudioEngine;

struct VoiceWorkerLocal {
    std::array<std::deque<int64_t>, kEngineChannels> recoveryTimes;  // steady ns of died-worker recoveries
    std::array<int32_t, kEngineChannels> wedgeCount{};
    std::array<int64_t, kEngineChannels> lastPasses{};
    int64_t (*nowNs)() = nullptr;  // the steady clock unless a test gives its own
};

void recoverFaultedStage(AudioEngine& engine, VoiceWorkerLocal& local);
void checkWedgedStages(AudioEngine& engine, VoiceWorkerLocal& local);
void runPersonaMaintenance(AudioEngine& engine, VoiceWorkerLocal& local);
