/*
 * Supplies the delays of the real-time check from the environment or from a test's override. The
 * parser takes its lookup as a function, so it can run without the real environment; the
 * process-wide copy is parsed once and kept. The override is guarded by a mutex, while the
 * slow-once value is spent through an atomic flag.
 */
#include "engine/persona/persona_probe_settings.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace {

// The fallback serves only an absent variable; text that is not a number reads as 0.
int wholeMs(const std::function<const char*(const char*)>& lookup, const char* name, int fallback) {
    const char* value = lookup(name);
    return value ? std::atoi(value) : fallback;
}

std::mutex overrideLock;
bool overridden = false;
PersonaProbeSettings overrideValue;
// The environment's slow-once value acts once per process; an override restores it.
std::atomic<bool> slowOnceTaken{false};

}  // namespace

PersonaProbeSettings parsePersonaProbeSettings(const std::function<const char*(const char*)>& lookup) {
    PersonaProbeSettings s;
    s.slowMs = wholeMs(lookup, "VOCARI_PERSONA_PROBE_SLOW_MS", 0);
    s.spikeMs = wholeMs(lookup, "VOCARI_PERSONA_PROBE_SPIKE_MS", 0);
    s.spikeCount = wholeMs(lookup, "VOCARI_PERSONA_PROBE_SPIKE_N", 1);
    // Zero, negative and non-numeric counts become 1, so a spike delay always has at least one
    // block to act on.
    if (s.spikeCount <= 0) s.spikeCount = 1;
    s.slowOnceMs = wholeMs(lookup, "VOCARI_PERSONA_PROBE_SLOW_ONCE", 0);
    const char* clock = lookup("VOCARI_PERSONA_PROBE_CLOCK");
    s.threadClock = clock && std::string_view(clock) == "thread";
    return s;
}

const PersonaProbeSettings& personaProbeSettings() {
    static const PersonaProbeSettings settings =
        parsePersonaProbeSettings([](const char* name) { return std::getenv(name); });
    return settings;
}

// With slowMs 5 and slowOnceMs 200, the first call returns slowMs 205 and later ones 5. A zero
// slow-once value leaves the flag untaken, because the exchange is then not reached.
PersonaProbeSettings takeProbeDelaysForCheck() {
    PersonaProbeSettings s;
    {
        std::lock_guard<std::mutex> hold(overrideLock);
        s = overridden ? overrideValue : personaProbeSettings();
    }
    // Consumed rather than unset: writing the environment would race every
    // other thread that reads it.
    if (s.slowOnceMs > 0 && !slowOnceTaken.exchange(true)) s.slowMs += s.slowOnceMs;
    // Already folded into slowMs when it was due; cleared so that the caller cannot add it twice.
    s.slowOnceMs = 0;
    return s;
}

void overridePersonaProbeSettings(const PersonaProbeSettings* settings) {
    std::lock_guard<std::mutex> hold(overrideLock);
    overridden = settings != nullptr;
    if (settings) overrideValue = *settings;
    slowOnceTaken.store(false);
}
