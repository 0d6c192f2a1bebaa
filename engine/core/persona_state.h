#pragma once
// The persona record: the voice requests control threads post, the stages the
// voice build worker installs (the mix thread loads liveStage each pass), and
// the masks and counters the levels message reports.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base/engine_shape.h"
#include "engine/persona/persona_config.h"

class PersonaStage;
class PersonaModelPool;

struct PersonaRequestSlot {
    bool pending = false;
    uint64_t generation = 0;
    PersonaConfig config;
};

struct PersonaState {
    static constexpr uint32_t kChannels = kEngineChannels;

    // ---- Stages and requests ----
    std::array<std::atomic<PersonaStage*>, kChannels> liveStage{};
    std::array<PersonaStage*, kChannels> ownedStages{};  // released through the stage's destroy
    std::array<std::mutex, kChannels> stageMutex;
    std::array<PersonaRequestSlot, kChannels> personaRequests;
    uint64_t personaRequestGeneration = 0;
    std::array<PersonaConfig, kChannels> currentPersona;
    PersonaConfig prewarmConfig;
    std::shared_ptr<PersonaModelPool> modelPool;
    std::string personaStatusText;
    std::mutex personaStatusMutex;
    int32_t healBudget = 3;
    std::array<std::atomic<uint32_t>, kChannels> personaGeneration{};
    std::atomic<uint32_t> personaPending{0};    // bit per channel
    std::atomic<uint32_t> personaFaultMask{0};  // bit per channel
    std::array<std::atomic<uint32_t>, kChannels> personaFaultCount{};
    std::array<std::atomic<uint32_t>, kChannels> personaInstallCount{};

    // ---- Masks and counters the levels message loads ----
    std::atomic<uint32_t> personaFailedMask{0};
    std::atomic<uint32_t> personaTooSlowMask{0};
    std::array<std::atomic<uint64_t>, kChannels> personaTooSlowTiming{};  // block | deadline, 0.1 ms each
    std::atomic<int32_t> prewarmState{0};  // 0 idle, 1 warming, 2 ready, 3 failed
    std::atomic<uint32_t> personaLiveMask{0};
    std::atomic<uint32_t> personaRecoveries{0};
    std::atomic<int32_t> personaRetargets{0};
    std::atomic<int32_t> personaRetargetFallbacks{0};
};
