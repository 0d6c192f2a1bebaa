/*
 * Puts the audio engine behind the PersonaControl interface by forwarding each call unchanged. The
 * adapter checks no channel, control index or value, and hands back the engine's own result where
 * there is one, so a false from a setter is the engine's answer.
 */
#include "engine/server/audio_engine_persona.h"

#include "engine/core/audio_engine.h"

namespace {
class AudioEnginePersona final : public PersonaControl {
public:
    explicit AudioEnginePersona(AudioEngine& e) : engine(e) {}
    void requestPersona(int channel, const PersonaConfig& config) override { engine.requestPersona(channel, config); }
    void disablePersona(int channel) override { engine.disablePersona(channel); }
    void prewarmPersona(const PersonaConfig& config, bool parkDefault) override {
        engine.prewarmPersona(config, parkDefault);
    }
    bool setPersonaControl(int channel, int controlIndex, float value) override {
        return engine.setPersonaControl(channel, controlIndex, value);
    }
    bool setPersonaIndexRate(int channel, float indexRate) override {
        return engine.setPersonaIndexRate(channel, indexRate);
    }
    bool setPersonaPitch(int channel, int semitones) override { return engine.setPersonaPitch(channel, semitones); }

private:
    // Borrowed: the engine must outlive the object that makeAudioEnginePersona returns.
    AudioEngine& engine;
};
}  // namespace

std::unique_ptr<PersonaControl> makeAudioEnginePersona(AudioEngine& engine) {
    return std::make_unique<AudioEnginePersona>(engine);
}
