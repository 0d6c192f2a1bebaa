// The shared model pool on the voice build worker: built when a client
// prewarms, with a default voice parked beside it, and rebuilt within a small
// budget when its device is lost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/base/console_line.h"
#include "engine/base/steady_ns.h"
#include "engine/core/audio_engine.h"
#include "engine/persona/model_file_open.h"
#include "engine/persona/rvc_shared_pool.h"

namespace {

constexpr int64_t kHealRefillNs = 600'000'000'000;  // one token back per 10 minutes
constexpr int32_t kHealTokensMax = 3;

PersonaStageHandle buildStage(PersonaState& p, const PersonaConfig& config, std::shared_ptr<RvcSharedPool> pool) {
    return p.stageFactory ? p.stageFactory(config, 48000, true, std::move(pool))
                          : PersonaStage::create(config, 48000, true, nullptr, 0, std::move(pool));
}

}  // namespace

void AudioEngine::startPersonaPool() {
    {
        std::lock_guard<std::mutex> lock(persona.poolPointerMutex);
        if (persona.pool) return;
    }
    PersonaConfig config;
    bool parkDefault = false;
    {
        std::lock_guard<std::mutex> lock(persona.voiceMutex);
        if (!persona.poolWanted) return;
        config = persona.prewarmConfig;
        parkDefault = persona.parkDefault;
    }
    persona.prewarmState.store(1);
    try {
        std::shared_ptr<RvcSharedPool> pool =
            makeRvcSharedPool(RvcSharedPoolConfig{config.contentOnnx, config.melBasisBin, true});
        {
            std::lock_guard<std::mutex> lock(persona.poolPointerMutex);
            persona.pool = pool;
        }
        persona.prewarmState.store(2);
        printOutLine("[AudioEngine] persona pool READY");
        if (parkDefault && !config.dspMode && !config.genOnnx.empty()) {
            try {
                PersonaStageHandle stage = buildStage(persona, config, pool);
                if (stage && stage->isReady())
                    parkStage(config, std::move(stage));
                else
                    PersonaStage::destroy(stage);
            } catch (const std::exception& e) {
                printErrLine(std::string("[AudioEngine] default-voice park failed (pool path serves): ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        if (modelReadsStopped()) {
            // The files were not judged: back at idle, a worker that runs again builds afresh.
            persona.prewarmState.store(0);
            printOutLine(std::string("[AudioEngine] persona pool build stopped: ") + kBuildWorkerStopping);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(persona.personaStatusMutex);
            persona.personaStatusText = e.what();
        }
        persona.prewarmState.store(3);
        printErrLine(std::string("[AudioEngine] persona pool build FAILED: ") + e.what());
    }
}

bool AudioEngine::poolCanaryPasses() {
    std::shared_ptr<RvcSharedPool> pool;
    {
        std::lock_guard<std::mutex> lock(persona.poolPointerMutex);
        pool = persona.pool;
    }
    return pool && poolCanary(pool);
}

void AudioEngine::healPersonaPool() {
    const int64_t now = steadyNs();
    if (persona.lastHealRefill == 0) {
        persona.lastHealRefill = now;
    } else if (now - persona.lastHealRefill > kHealRefillNs) {
        persona.healTokens = std::min(persona.healTokens + 1, kHealTokensMax);
        persona.lastHealRefill = now;
    }
    if (persona.healTokens < 1) {
        printErrLine("[AudioEngine] persona heal budget exhausted this session");
        {
            std::lock_guard<std::mutex> lock(persona.poolPointerMutex);
            persona.pool.reset();
        }
        {
            std::lock_guard<std::mutex> lock(persona.personaStatusMutex);
            persona.personaStatusText = "GPU device lost repeatedly";
        }
        persona.prewarmState.store(3);
        return;
    }
    persona.healTokens -= 1;
    printErrLine("[AudioEngine] persona pool heal (" + std::to_string(persona.healTokens) + " tokens left)");
    for (uint32_t c = 0; c < kChannels; ++c) {
        if (!persona.liveStage[c].load(std::memory_order_acquire)) continue;
        persona.personaPendingMask.fetch_or(1u << c);
        retireStageDetached(detachLiveStage(int(c)));
        rerequestPersona(int(c));
    }
    for (ParkedStage& parked : persona.parkedStages) retireStageDetached(std::move(parked.stage));
    persona.parkedStages.clear();
    {
        std::lock_guard<std::mutex> lock(persona.poolPointerMutex);
        persona.pool.reset();
    }
    persona.prewarmState.store(0);
    startPersonaPool();
}
