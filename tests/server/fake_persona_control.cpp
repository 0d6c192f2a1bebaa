/*
 * Turns each persona request into one text line under a mutex and hands the collected lines over
 * in one go. The full config of the latest request or prewarm stays in lastConfig, since the lines
 * carry only part of it. The three setters always answer true, so a test cannot see a refusal
 * through them.
 */
#include "tests/server/fake_persona_control.h"

#include <cstdio>

namespace {
// Nine significant digits tell any two floats apart: 0.5 gives "0.5", 0.1f gives "0.100000001".
std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}
}  // namespace

std::vector<std::string> FakePersonaControl::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    // The move empties the list, so a second take returns just what was recorded since.
    return std::move(calls);
}

void FakePersonaControl::record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
}

void FakePersonaControl::requestPersona(int channel, const PersonaConfig& c) {
    lastConfig = c;
    record("requestPersona " + std::to_string(channel) + " dsp=" + std::to_string(int(c.dspMode)) + " voice=" +
           c.dspVoiceId + " id=" + c.voiceId + " sid=" + std::to_string(c.speakerId) + " backend=" +
           std::to_string(c.pitchBackend) + " blockMs=" + number(c.blockMs) + " chain=" + std::to_string(int(c.hasChain)));
}

void FakePersonaControl::disablePersona(int channel) { record("disablePersona " + std::to_string(channel)); }

void FakePersonaControl::prewarmPersona(const PersonaConfig& c, bool parkDefault) {
    lastConfig = c;
    record("prewarmPersona park=" + std::to_string(int(parkDefault)) + " sid=" + std::to_string(c.speakerId));
}

bool FakePersonaControl::setPersonaControl(int channel, int controlIndex, float value) {
    record("setPersonaControl " + std::to_string(channel) + " " + std::to_string(controlIndex) + " " + number(value));
    return true;
}

bool FakePersonaControl::setPersonaIndexRate(int channel, float indexRate) {
    record("setPersonaIndexRate " + std::to_string(channel) + " " + number(indexRate));
    return true;
}

bool FakePersonaControl::setPersonaPitch(int channel, int semitones) {
    record("setPersonaPitch " + std::to_string(channel) + " " + std::to_string(semitones));
    return true;
}
