/*
 * Trims an overlong backlog: at 48 kHz, 30000 waiting samples exceed 24000, so 24000 are skipped
 * and 6000 stay.
 */
#include "engine/persona/catch_up.h"

#include "engine/persona/persona_ring.h"

uint64_t catchUpDiscard(PersonaRing& input, int sampleRate) noexcept {
    if (sampleRate < 8) return 0;
    const uint64_t waiting = input.fill();
    const uint64_t limit = uint64_t(sampleRate / 2), keep = uint64_t(sampleRate / 8);
    if (waiting <= limit) return 0;
    return input.skip(waiting - keep);
}
