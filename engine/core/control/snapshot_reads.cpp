// The read side behind the state snapshot and the mixer-state line: the
// per-channel input flags and the master align switch.
#include <mutex>

#include "engine/core/audio_engine.h"

bool AudioEngine::inputMono(uint32_t ch) const {
    return ch < kChannels && settings.inputMono[ch].load(std::memory_order_relaxed) != 0;
}

uint32_t AudioEngine::inputSide(uint32_t ch) {
    if (ch >= kChannels) return 0;
    std::lock_guard<std::mutex> lock(control.inputClaimsMutex);
    return uint32_t(control.inputClaims[ch].side);
}

bool AudioEngine::channelAlign() const { return settings.channelAlign.load(std::memory_order_relaxed) != 0; }
