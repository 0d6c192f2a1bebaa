// Persona requests only store and wake: the voice build worker consumes the
// per-channel slots one at a time, so a client never waits for a build.
#include "engine/core/audio_engine.h"

namespace {
bool validChannel(int ch) { return ch >= 0 && ch < int(AudioEngine::kChannels); }
uint32_t bitOf(int ch) { return 1u << uint32_t(ch); }
}  // namespace

void AudioEngine::requestPersona(int ch, const PersonaConfig& config) {
    if (!validChannel(ch)) return;
    {
        std::lock_guard<std::mutex> lock(persona.voiceMutex);
        PersonaRequestSlot& slot = persona.slots[size_t(ch)];
        slot.generation = ++persona.generationCounter;
        slot.enabled = true;
        slot.config = config;
    }
    if (!persona.liveStage[size_t(ch)].load(std::memory_order_acquire)) persona.personaPendingMask.fetch_or(bitOf(ch));
    persona.personaFailedMask.fetch_and(~bitOf(ch));
    persona.personaTooSlowMask.fetch_and(~bitOf(ch));
    persona.voiceCv.notify_one();
}

void AudioEngine::disablePersona(int ch) {
    if (!validChannel(ch)) return;
    {
        std::lock_guard<std::mutex> lock(persona.voiceMutex);
        PersonaRequestSlot& slot = persona.slots[size_t(ch)];
        slot.generation = ++persona.generationCounter;
        slot.enabled = false;
    }
    persona.personaPendingMask.fetch_and(~bitOf(ch));
    persona.personaFailedMask.fetch_and(~bitOf(ch));
    persona.personaTooSlowMask.fetch_and(~bitOf(ch));
    persona.voiceCv.notify_one();
}

void AudioEngine::prewarmPersona(const PersonaConfig& config, bool parkDefault) {
    {
        std::lock_guard<std::mutex> lock(persona.voiceMutex);
        if (persona.poolWanted && persona.prewarmState.load() == 2) return;
        persona.poolWanted = true;
        persona.parkDefault = parkDefault;
        persona.prewarmConfig = config;
    }
    persona.voiceCv.notify_one();
}

bool AudioEngine::requestSuperseded(int ch, uint64_t generation) {
    if (!validChannel(ch)) return false;
    std::lock_guard<std::mutex> lock(persona.voiceMutex);
    return persona.slots[size_t(ch)].generation != generation;
}

bool AudioEngine::personaGenerationsChanged() const {
    for (uint32_t c = 0; c < kChannels; ++c)
        if (persona.slots[c].generation != persona.appliedGeneration[c]) return true;
    return false;
}

bool AudioEngine::personaGenerationsChangedLocked() {
    std::lock_guard<std::mutex> lock(persona.voiceMutex);
    return personaGenerationsChanged();
}

void AudioEngine::rerequestPersona(int ch) {
    if (!validChannel(ch)) return;
    std::lock_guard<std::mutex> lock(persona.voiceMutex);
    PersonaRequestSlot& slot = persona.slots[size_t(ch)];
    if (slot.enabled) slot.generation = ++persona.generationCounter;
}
