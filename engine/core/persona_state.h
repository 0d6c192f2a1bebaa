#pragma once
// The persona record: the voice requests control threads post, the stages the
// voice build worker installs (the mix thread loads liveStage each pass), and
// the masks and counters the levels message reports.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_shape.h"
#include "engine/persona/persona_config.h"
#include "engine/persona/persona_stage.h"

class RvcSharedPool;

struct PersonaRequestSlot {
    uint64_t generation = 0;
    bool enabled = false;
    PersonaConfig config;  // of the last enable; a disable leaves it
};

// One of a channel's nine cumulative counters, carried across stage swaps.
struct StatusCounterRecord {
    int64_t total = 0;
    int64_t liveBase = 0;
    int64_t retiringBase = 0;
    bool liveBaseValid = false;
    bool retiringBaseValid = false;
};

struct LiveVoiceRecord {
    char voiceId[64] = {};
    double blockMs = 0.0;
    uint32_t pitchBackend = 0;
    bool valid = false;
};

struct ParkedStage {
    PersonaStageHandle stage;
    PersonaConfig config;
    uint64_t stamp = 0;
};

// The mix thread's fade-in after a swap, per channel.
struct PersonaFade {
    uint32_t seenGeneration = 0;
    float gain = 1.0f;
};

// How the voice build worker makes a stage; tests put a double here.
using PersonaStageFactory = std::function<PersonaStageHandle(const PersonaConfig& config, int sampleRate,
                                                             bool useDirectML, std::shared_ptr<RvcSharedPool> pool)>;

struct PersonaState {
    static constexpr uint32_t kChannels = kEngineChannels;
    static constexpr int kStatusCounters = 9;

    // ---- Requests, under voiceMutex ----
    std::mutex voiceMutex;
    std::condition_variable voiceCv;
    std::atomic<bool> workerRunning{false};
    std::atomic<bool> engineStopping{false};  // set once, when the engine's end joins its workers
    std::array<PersonaRequestSlot, kChannels> slots;
    uint64_t generationCounter = 0;
    std::array<uint64_t, kChannels> appliedGeneration{};  // the worker's alone
    bool poolWanted = false;
    bool parkDefault = true;
    PersonaConfig prewarmConfig;

    // ---- Stages: liveStage is the mix thread's view, ownedStage the owner ----
    std::array<std::atomic<PersonaStage*>, kChannels> liveStage{};
    std::array<PersonaStageHandle, kChannels> ownedStage;
    std::array<PersonaStage*, kChannels> retiringStage{};
    std::array<std::mutex, kChannels> stageMutex;
    std::array<std::atomic<uint32_t>, kChannels> swapFadeGeneration{};
    std::array<std::atomic<uint32_t>, kChannels> stageSwapCount{};
    std::array<std::atomic<uint32_t>, kChannels> channelRecoveries{};
    mutable std::array<PersonaFade, kChannels> fade{};  // the mix thread's alone
    PersonaStageFactory stageFactory;  // empty: PersonaStage::create
    PersonaFaultSwitches faultSwitches;  // read once by AudioEngine::start, before the worker runs
    // Stages being destroyed on threads of their own; the engine waits for them.
    std::mutex retireMutex;
    std::condition_variable retireCv;
    uint32_t retireThreads = 0;
    // Stages a stopping worker let go of while the mix thread might still
    // have been inside them: freed by the engine once that thread is joined,
    // so their model runtimes' threads never outlive the engine. Under retireMutex.
    std::vector<PersonaStageHandle> abandonedStages;

    // ---- Status carried across swaps, under the channel's stage mutex ----
    std::array<std::array<StatusCounterRecord, kStatusCounters>, kChannels> statusCounters{};
    std::array<uint32_t, kChannels> blockMaxCarry{};
    std::mutex liveVoiceMutex;
    std::array<LiveVoiceRecord, kChannels> liveVoice{};

    // ---- The worker's own: parked stages and the applied configurations ----
    std::vector<ParkedStage> parkedStages;
    uint64_t parkStamp = 0;
    std::array<PersonaConfig, kChannels> appliedConfig;

    // ---- The shared model pool ----
    std::mutex poolPointerMutex;
    std::shared_ptr<RvcSharedPool> pool;
    std::string personaStatusText;
    std::mutex personaStatusMutex;
    // The heal budget: 3 tokens, one back per heal call 10 minutes after the last refill.
    int32_t healTokens = 3;
    int64_t lastHealRefill = 0;  // steady ns; 0 until the first heal
    // Deadlines (ms) the idle check finished, skipped or failed on; it only grows.
    std::vector<double> idleCheckedDeadlines;

    // ---- Masks and counters the levels message loads ----
    std::atomic<uint32_t> personaPendingMask{0};
    std::atomic<uint32_t> personaFailedMask{0};
    std::atomic<uint32_t> personaTooSlowMask{0};
    std::atomic<uint32_t> personaLiveMask{0};
    std::atomic<uint32_t> stageFaultMask{0};
    std::array<std::atomic<uint64_t>, kChannels> personaTooSlowTiming{};  // block | deadline, 0.1 ms each
    std::atomic<int32_t> prewarmState{0};  // 0 idle, 1 warming, 2 ready, 3 failed
    std::atomic<uint32_t> personaRecoveries{0};
    std::atomic<uint32_t> personaRetargets{0};
    std::atomic<uint32_t> personaRetargetFallbacks{0};
};
