// What the rest of the engine reads of a channel's persona: counters that
// survive stage swaps, the live voice's record, and the live controls.
#include <algorithm>
#include <cstring>

#include "engine/core/audio_engine.h"

namespace {
bool validChannel(int ch) { return ch >= 0 && ch < int(AudioEngine::kChannels); }

// The nine cumulative counters, in PersonaStatus order.
int64_t stageCounter(const PersonaStage& s, int k) {
    switch (k) {
        case 0: return int64_t(s.underruns());
        case 1: return int64_t(s.catchupDrops());
        case 2: return int64_t(s.catchupDroppedFrames());
        case 3: return int64_t(s.outputDroppedFrames());
        case 4: return int64_t(s.inputDroppedFrames());
        case 5: return int64_t(s.sanitizedSamples());
        case 6: return int64_t(s.underrunFrames());
        case 7: return int64_t(s.blocks());
        default: return int64_t(s.blockMicrosTotal());
    }
}

int64_t* statusField(PersonaStatus& out, int k) {
    int64_t* fields[9] = {&out.underruns,       &out.catchupDrops,   &out.catchupDroppedFrames,
                          &out.outputDroppedFrames, &out.inputDroppedFrames, &out.sanitizedSamples,
                          &out.underrunFrames,  &out.blocks,         &out.blockMicros};
    return fields[k];
}

// Cuts n back so it does not end inside a UTF-8 character.
size_t utf8Boundary(const char* text, size_t n, size_t length) {
    while (n > 0 && n < length && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}
}  // namespace

void AudioEngine::personaStatus(int ch, PersonaStatus& out, bool consumePeak) {
    out = PersonaStatus{};
    out.blockRunningMs = -1.0;
    if (!validChannel(ch)) return;
    const size_t c = size_t(ch);
    std::lock_guard<std::mutex> lock(persona.stageMutex[c]);
    PersonaStage* live = persona.ownedStage[c].get();
    PersonaStage* retiring = persona.retiringStage[c];
    for (int k = 0; k < PersonaState::kStatusCounters; ++k) {
        const StatusCounterRecord& r = persona.statusCounters[c][size_t(k)];
        int64_t value = r.total;
        if (r.liveBaseValid && live) value += std::max<int64_t>(0, stageCounter(*live, k) - r.liveBase);
        if (r.retiringBaseValid && retiring) value += std::max<int64_t>(0, stageCounter(*retiring, k) - r.retiringBase);
        *statusField(out, k) = value;
    }
    if (consumePeak) {
        uint32_t peak = persona.blockMaxCarry[c];
        persona.blockMaxCarry[c] = 0;
        if (live) {
            peak = std::max(peak, live->takeWorstBlockMicros());
            out.blockRunningMs = live->blockRunningMs();
        }
        out.blockMaxMicros = peak;
    }
    if (live) {
        out.live = true;
        out.ai = live->isAiStage();
        out.lastBlockMs = live->lastBlockMs();
    }
}

void AudioEngine::moveBaselinesToRetiring(int ch, PersonaStage* stage) {
    const size_t c = size_t(ch);
    persona.retiringStage[c] = stage;
    for (StatusCounterRecord& r : persona.statusCounters[c]) {
        r.retiringBase = r.liveBase;
        r.retiringBaseValid = r.liveBaseValid;
        r.liveBaseValid = false;
        r.liveBase = 0;
    }
}

void AudioEngine::takeLiveBaselines(int ch, PersonaStage& stage) {
    for (int k = 0; k < PersonaState::kStatusCounters; ++k) {
        StatusCounterRecord& r = persona.statusCounters[size_t(ch)][size_t(k)];
        r.liveBase = stageCounter(stage, k);
        r.liveBaseValid = true;
    }
}

void AudioEngine::foldRetiringCounters(int ch) {
    const size_t c = size_t(ch);
    PersonaStage* r = persona.retiringStage[c];
    persona.retiringStage[c] = nullptr;
    for (int k = 0; k < PersonaState::kStatusCounters; ++k) {
        StatusCounterRecord& rec = persona.statusCounters[c][size_t(k)];
        if (rec.retiringBaseValid)
            rec.total += std::max<int64_t>(0, (r ? stageCounter(*r, k) : 0) - rec.retiringBase);
        rec.retiringBaseValid = false;
        rec.retiringBase = 0;
    }
    if (r) persona.blockMaxCarry[c] = std::max(persona.blockMaxCarry[c], r->takeWorstBlockMicros());
}

void AudioEngine::publishLiveVoice(int ch, const PersonaConfig& config) {
    if (!validChannel(ch)) return;
    const std::string& id = config.voiceId;
    const size_t n = utf8Boundary(id.data(), std::min<size_t>(id.size(), 63), id.size());
    std::lock_guard<std::mutex> lock(persona.liveVoiceMutex);
    LiveVoiceRecord& r = persona.liveVoice[size_t(ch)];
    std::memcpy(r.voiceId, id.data(), n);
    r.voiceId[n] = '\0';
    r.blockMs = config.blockMs;
    r.pitchBackend = uint32_t(config.pitchBackend);
    r.valid = true;
}

bool AudioEngine::personaLiveVoice(int ch, char* buffer, size_t capacity, double& blockMs, uint32_t& pitchBackend) {
    if (!validChannel(ch) || !buffer || capacity == 0) return false;
    std::lock_guard<std::mutex> lock(persona.liveVoiceMutex);
    const LiveVoiceRecord& r = persona.liveVoice[size_t(ch)];
    if (!r.valid) {
        buffer[0] = '\0';
        return false;
    }
    const size_t length = strnlen(r.voiceId, 63);
    const size_t n = utf8Boundary(r.voiceId, std::min(length, capacity - 1), length);
    std::memcpy(buffer, r.voiceId, n);
    buffer[n] = '\0';
    blockMs = r.blockMs;
    pitchBackend = r.pitchBackend;
    return true;
}

uint32_t AudioEngine::personaAiMask() {
    uint32_t mask = 0;
    for (uint32_t c = 0; c < kChannels; ++c) {
        std::lock_guard<std::mutex> lock(persona.stageMutex[c]);
        if (persona.ownedStage[c] && persona.ownedStage[c]->isAiStage()) mask |= 1u << c;
    }
    return mask;
}

int32_t AudioEngine::personaCatchupDrops() {
    uint32_t sum = 0;  // summed modulo 2^32 and read as the signed count the stages keep
    for (uint32_t c = 0; c < kChannels; ++c) {
        std::lock_guard<std::mutex> lock(persona.stageMutex[c]);
        if (persona.ownedStage[c]) sum += persona.ownedStage[c]->catchupDrops();
    }
    return int32_t(sum);
}

bool AudioEngine::setPersonaControl(int ch, int controlIndex, float value) {
    if (!validChannel(ch)) return true;
    std::lock_guard<std::mutex> lock(persona.stageMutex[size_t(ch)]);
    PersonaStage* stage = persona.ownedStage[size_t(ch)].get();
    return stage ? stage->setControl(controlIndex, value) : true;
}

bool AudioEngine::setPersonaIndexRate(int ch, float indexRate) {
    if (!validChannel(ch)) return true;
    std::lock_guard<std::mutex> lock(persona.stageMutex[size_t(ch)]);
    PersonaStage* stage = persona.ownedStage[size_t(ch)].get();
    return stage ? stage->setIndexRate(indexRate) : true;
}

bool AudioEngine::setPersonaPitch(int ch, int semitones) {
    if (!validChannel(ch)) return true;
    std::lock_guard<std::mutex> lock(persona.stageMutex[size_t(ch)]);
    PersonaStage* stage = persona.ownedStage[size_t(ch)].get();
    return stage ? stage->setPitchShift(semitones) : true;
}
