#pragma once
// The engine operations that the persona messages call; a fake stands in
// for the audio engine in tests, as with MixerControl.
#include <cstdint>

#include "engine/persona/persona_config.h"

class PersonaControl {
public:
    virtual ~PersonaControl() = default;
    virtual void requestPersona(int channel, const PersonaConfig& config) = 0;
    virtual void disablePersona(int channel) = 0;
    virtual void prewarmPersona(const PersonaConfig& config, bool parkDefault) = 0;
    virtual bool setPersonaControl(int channel, int controlIndex, float value) = 0;
    virtual bool setPersonaIndexRate(int channel, float indexRate) = 0;
    virtual bool setPersonaPitch(int channel, int semitones) = 0;
};
