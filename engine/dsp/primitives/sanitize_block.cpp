/*
 * Tests the whole block without writing to it, and only if that finds an offender runs a second
 * pass that zeroes and counts.
 */
#include "engine/dsp/primitives/sanitize_block.h"

#include <bit>

uint64_t sanitizeBlock(float* samples, int32_t count, float limit) noexcept {
    if (!samples || count < 1) return 0;
    // Magnitude bits compare as integers, so NaN and infinities always count.
    const uint32_t L = std::bit_cast<uint32_t>(limit) & 0x7FFFFFFFu;
    uint32_t any = 0;
    // A magnitude equal to L sums to 0x7FFFFFFF; one above it carries into the top bit.
    for (int32_t i = 0; i < count; ++i)
        any |= ((std::bit_cast<uint32_t>(samples[i]) & 0x7FFFFFFFu) + (0x7FFFFFFFu - L)) & 0x80000000u;
    if (!any) return 0;
    uint64_t bad = 0;
    for (int32_t i = 0; i < count; ++i) {
        if ((std::bit_cast<uint32_t>(samples[i]) & 0x7FFFFFFFu) > L) {
            samples[i] = 0.0f;
            ++bad;
        }
    }
    return bad;
}
