#pragma once
// When a conversion falls far behind (more than half a second of input
// waiting), only the newest eighth of a second is kept, so the voice catches
// up with the talker at once instead of trailing ever further.
#include <cstdint>

class PersonaRing;

// Reader side of the input ring: answers how many samples were dropped (0 when
// nothing was waiting too long).
uint64_t catchUpDiscard(PersonaRing& input, int sampleRate) noexcept;
