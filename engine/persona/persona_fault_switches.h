#pragma once
// The conversion-worker fault injections for tests, read from the environment
// once when the engine starts and handed to every stage it builds; stages
// never read the environment themselves.
#include <cstdint>

struct PersonaFaultSwitches {
    int32_t blocks = 0;  // VOCARI_PERSONA_FAULT_BLOCKS: throw after chunk N converted
    int32_t av = 0;      // VOCARI_PERSONA_FAULT_AV: an access violation from chunk N on
    int32_t cxx = 0;     // VOCARI_PERSONA_FAULT_CXX: a thrown error from chunk N on
};

// One switch's value read the way atoi reads it; absent, not a number, zero or
// negative all mean off (0).
int32_t faultSwitchValue(const char* text) noexcept;
// Reads the three variables now. Call once, before any stage thread runs.
PersonaFaultSwitches readPersonaFaultSwitches();
