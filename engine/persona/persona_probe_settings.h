#pragma once
// The delays the real-time check adds to its timed blocks so that the refusal
// paths can be exercised. Read from the environment once, when the engine
// starts; the check never reads the environment itself.
#include <functional>

struct PersonaProbeSettings {
    int slowMs = 0;      // VOCARI_PERSONA_PROBE_SLOW_MS: added to every timed block
    int spikeMs = 0;     // VOCARI_PERSONA_PROBE_SPIKE_MS: added to the spiked blocks
    int spikeCount = 1;  // VOCARI_PERSONA_PROBE_SPIKE_N: spiked blocks from the third on
    int slowOnceMs = 0;  // VOCARI_PERSONA_PROBE_SLOW_ONCE: added to the first check only
    // VOCARI_PERSONA_PROBE_CLOCK=thread: blocks are timed by the time the
    // checking thread itself ran, so that neighbours on a shared machine do
    // not decide the verdict; any other value keeps the wall clock.
    bool threadClock = false;
};

PersonaProbeSettings parsePersonaProbeSettings(const std::function<const char*(const char*)>& lookup);
// The process's settings, read from the environment on the first call.
const PersonaProbeSettings& personaProbeSettings();
// The delays of one check: the slow-once value joins only the first check that asks.
PersonaProbeSettings takeProbeDelaysForCheck();
// Test hook: the settings later checks use, the slow-once value fresh again
// (null returns to the environment's).
void overridePersonaProbeSettings(const PersonaProbeSettings* settings);
