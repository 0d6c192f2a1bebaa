#pragma once
// One persona (AI or DSP voice) request, copied by value from the server into
// the engine's request slots and on to the voice build worker.
#include <cstdint>
#include <string>

#include "engine/voices/voice_preset.h"

struct PersonaConfig {
    // Full paths of the model files; empty until the server fills them.
    std::string contentOnnx;
    std::string rmvpeOnnx;
    std::string genOnnx;  // empty: no AI voice can be built
    std::string melBasisBin;
    std::string retrievalBin;
    std::string centroidsBin;
    std::string assignBin;
    std::string fcpeOnnx;
    int32_t pitchBackend = 0;
    int32_t vadSensitivity = 1;
    int32_t speakerId = 0;
    int32_t f0UpKey = 0;
    float indexRate = 0.5f;
    int32_t nprobe = 8;
    double blockMs = 60.0;
    double startFactor = 1.2;
    bool dspMode = false;
    std::string dspVoiceId;
    bool hasChain = false;
    VoicePreset chain;  // a request's own chain (DSP voice, or nodes run after conversion)
    std::string voiceId;
};
