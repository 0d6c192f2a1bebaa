// Handing stages between the voice build worker and the mix thread: the mix
// thread reads liveStage without a lock, so a stage taken off is freed only
// after two further mix passes, and always on a thread of its own.
#include <cstdio>
#include <thread>

#include "engine/core/audio_engine.h"

namespace {
uint32_t bitOf(int ch) { return 1u << uint32_t(ch); }

void abandonStage(PersonaState& persona, PersonaStageHandle stage) {
    std::lock_guard<std::mutex> lock(persona.retireMutex);
    try {
        persona.abandonedStages.push_back(std::move(stage));
    } catch (...) {
        (void)stage.release();  // with no room to keep it, it is never freed rather than freed too early
    }
}
}  // namespace

bool AudioEngine::waitMixAck() {
    if (!handOver.mixRunning.load(std::memory_order_acquire)) return true;
    const uint64_t target = handOver.mixPassCount.load(std::memory_order_acquire) + 2;
    for (;;) {
        if (handOver.mixPassCount.load(std::memory_order_acquire) >= target) return true;
        if (handOver.mixExited.load(std::memory_order_acquire)) return true;
        if (!persona.workerRunning.load(std::memory_order_acquire)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

PersonaStageHandle AudioEngine::detachLiveStage(int ch) {
    const size_t c = size_t(ch);
    PersonaStageHandle stage;
    {
        std::lock_guard<std::mutex> lock(persona.stageMutex[c]);
        persona.liveStage[c].store(nullptr, std::memory_order_release);
        moveBaselinesToRetiring(ch, persona.ownedStage[c].get());
        stage = std::move(persona.ownedStage[c]);
    }
    if (!stage) return nullptr;
    // The stage stops reporting into the engine's masks before the channel's
    // bits are cleared, so it can never set a bit that belongs to its successor.
    stage->attachMasks(nullptr, nullptr, 0);
    const bool ok = waitMixAck();
    {
        std::lock_guard<std::mutex> lock(persona.stageMutex[c]);
        foldRetiringCounters(ch);
    }
    persona.stageFaultMask.fetch_and(~bitOf(ch));
    persona.personaLiveMask.fetch_and(~bitOf(ch));
    {
        std::lock_guard<std::mutex> lock(persona.liveVoiceMutex);
        persona.liveVoice[c] = LiveVoiceRecord{};
    }
    if (!ok) {
        abandonStage(persona, std::move(stage));  // the mix thread may still be inside it
        return nullptr;
    }
    return stage;
}

PersonaStageHandle AudioEngine::swapInStage(int ch, PersonaStageHandle stage) {
    const size_t c = size_t(ch);
    // The stage going out stops reporting first, so it can never raise a bit
    // that now belongs to the one coming in.
    if (PersonaStage* previous = persona.ownedStage[c].get()) previous->attachMasks(nullptr, nullptr, 0);
    persona.stageFaultMask.fetch_and(~bitOf(ch));
    if (stage) stage->attachMasks(&persona.stageFaultMask, &persona.personaLiveMask, bitOf(ch));
    PersonaStageHandle old;
    {
        std::lock_guard<std::mutex> lock(persona.stageMutex[c]);
        moveBaselinesToRetiring(ch, persona.ownedStage[c].get());
        if (stage) {
            takeLiveBaselines(ch, *stage);
            (void)stage->takeWorstBlockMicros();  // what it measured before going live does not count
        }
        old = std::move(persona.ownedStage[c]);
        persona.ownedStage[c] = std::move(stage);
        persona.swapFadeGeneration[c].fetch_add(1, std::memory_order_acq_rel);
        persona.liveStage[c].store(persona.ownedStage[c].get(), std::memory_order_release);
        persona.stageSwapCount[c].fetch_add(1, std::memory_order_relaxed);
    }
    persona.personaPendingMask.fetch_and(~bitOf(ch));
    persona.personaFailedMask.fetch_and(~bitOf(ch));
    const bool ok = old ? waitMixAck() : true;
    {
        std::lock_guard<std::mutex> lock(persona.stageMutex[c]);
        foldRetiringCounters(ch);
    }
    if (!ok) {
        abandonStage(persona, std::move(old));
        return nullptr;
    }
    return old;
}

void AudioEngine::retireStageDetached(PersonaStageHandle stage) {
    if (!stage) return;
    {
        std::lock_guard<std::mutex> lock(persona.retireMutex);
        persona.retireThreads += 1;
    }
    PersonaStage* raw = stage.release();
    PersonaState* state = &persona;
    try {
        std::thread([raw, state] {
            PersonaStageHandle owned(raw);
            PersonaStage::destroy(owned);
            std::lock_guard<std::mutex> lock(state->retireMutex);
            state->retireThreads -= 1;
            state->retireCv.notify_all();
        }).detach();
    } catch (...) {
        delete raw;
        std::lock_guard<std::mutex> lock(persona.retireMutex);
        persona.retireThreads -= 1;
        throw;
    }
}

void AudioEngine::waitForRetiredStages() {
    std::unique_lock<std::mutex> lock(persona.retireMutex);
    persona.retireCv.wait(lock, [this] { return persona.retireThreads == 0; });
}
