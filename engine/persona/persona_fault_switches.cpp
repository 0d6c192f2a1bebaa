/*
 * Turns environment text into positive counts, with 0 for off: "12abc" reads as 12, "abc" and "-3"
 * as 0, and "3000000000" is held at 2147483647 instead of wrapping negative.
 */
#include "engine/persona/persona_fault_switches.h"

#include <cstdlib>

int32_t faultSwitchValue(const char* text) noexcept {
    if (!text) return 0;
    // strtol rather than atoi: the same reading, without atoi's undefined overflow.
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 ? int32_t(value > 0x7FFFFFFFL ? 0x7FFFFFFFL : value) : 0;
}

PersonaFaultSwitches readPersonaFaultSwitches() {
    PersonaFaultSwitches s;
    s.blocks = faultSwitchValue(std::getenv("VOCARI_PERSONA_FAULT_BLOCKS"));
    s.av = faultSwitchValue(std::getenv("VOCARI_PERSONA_FAULT_AV"));
    s.cxx = faultSwitchValue(std::getenv("VOCARI_PERSONA_FAULT_CXX"));
    return s;
}
