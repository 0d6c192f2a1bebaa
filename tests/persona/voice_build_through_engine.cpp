/*
 * Requests a voice on an engine without devices, then runs the apply step directly on the calling
 * thread, so the stderr text and memory peak taken around it belong to that build.
 */
#include "tests/persona/voice_build_through_engine.h"

#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/audio_engine.h"
#include "tests/persona/ai_test_runtime.h"
#include "tests/support/output_capture.h"
#include "tests/support/peak_resident.h"

EngineVoiceBuild buildVoiceThroughEngine(const std::string& generator, const std::string& melBasis) {
    auto engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                                std::vector<DeviceInfo>{});
    PersonaConfig voice;
    voice.contentOnnx = testModel("content.onnx");
    voice.genOnnx = generator;
    voice.melBasisBin = melBasis;
    voice.speakerId = 7;
    voice.blockMs = 60.0;
    resetPeakResident();
    // Read after the reset, so earlier peaks do not hide this build's rise.
    const long before = peakResidentKb();
    OutputCapture capture;
    engine->requestPersona(0, voice);
    PersonaRequestSlot slot;
    {
        // Copied under the lock; the apply call then gets the generation the request recorded.
        std::lock_guard<std::mutex> lock(engine->persona.voiceMutex);
        slot = engine->persona.slots[0];
    }
    engine->personaApplyTarget(0, slot.generation, slot.enabled, slot.config);
    EngineVoiceBuild build;
    build.err = capture.err();
    build.peakRiseKb = peakResidentKb() - before;
    engine->waitForRetiredStages();
    return build;
}
