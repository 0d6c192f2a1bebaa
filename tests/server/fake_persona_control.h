#pragma once
// A PersonaControl that records every call as one line of text, so the
// persona requests can be checked for exactly what reaches the engine.
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/persona_control.h"

class FakePersonaControl final : public PersonaControl {
public:
    std::vector<std::string> takeCalls();
    PersonaConfig lastConfig;

    void requestPersona(int channel, const PersonaConfig& config) override;
    void disablePersona(int channel) override;
    void prewarmPersona(const PersonaConfig& config, bool parkDefault) override;
    bool setPersonaControl(int channel, int controlIndex, float value) override;
    bool setPersonaIndexRate(int channel, float indexRate) override;
    bool setPersonaPitch(int channel, int semitones) override;

private:
    void record(std::string call);
    std::mutex mutex;
    std::vector<std::string> calls;
};
