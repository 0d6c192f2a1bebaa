#pragma once
// The mix thread's measuring records (limiter statistics, route, output and
// paired loudness, latency estimates) and the loudness reset words; and what
// it publishes from them under the meter mutex. One per engine.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/core/meters/limiter_stats.h"
#include "engine/core/meters/loudness_meters.h"
#include "engine/base/mirrored_counter.h"
#include "engine/core/meters/mix_status.h"
#include "engine/core/routes/route_index.h"

// What publishMeters leaves for the level thread; guarded by PublishedState::meterMutex.
struct PublishedMeters {
    std::array<float, 7> inputPeakDb, inputRmsDb, inputPrePeakDb, inputPreRmsDb;
    std::array<float, 12> outputPeakDb, outputRmsDb, limiterGrDb, limiterDutyPct;

    PublishedMeters() {
        for (auto* a : {&inputPeakDb, &inputRmsDb, &inputPrePeakDb, &inputPreRmsDb}) a->fill(-150.0f);
        for (auto* a : {&outputPeakDb, &outputRmsDb}) a->fill(-150.0f);
        limiterGrDb.fill(0.0f);
        limiterDutyPct.fill(0.0f);
    }
};

struct EngineMeters {
    std::array<LimiterStats, 12> limiter{};
    std::array<OutputLoudness, 12> output{};
    std::array<PairedLoudness, 12> paired{};  // fed for the buses only
    RouteArray<RouteLoudness> route{};
    std::array<uint8_t, 12> limiterFed{};
    std::array<uint8_t, 12> loudnessFed{};
    // Beside MixSettings::loudnessResets (the requests): what the mix thread
    // applied, and a version word that is odd while a reset is under way.
    std::array<std::atomic<uint32_t>, 12> resetApplied{};
    std::array<std::atomic<uint32_t>, 12> resetVersion{};

    MirroredCounter publishMisses;

    // The buses' driver latency as the status last took it, mix thread only.
    std::array<float, 6> busDriverMs{};
    std::array<uint8_t, 6> busDriverKnown{};
    MixStatus building;  // swapped with PublishedState::mixStatus

    // A bus's sends split into its voice channels and the others, for the balance.
    std::vector<float> voiceMix, otherMix;

    EngineMeters() : voiceMix(2 * 8192, 0.0f), otherMix(2 * 8192, 0.0f) { building.reserveForBuilding(); }
};
