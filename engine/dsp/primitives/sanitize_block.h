#pragma once
// The scrub every mix-side block passes: out-of-range and non-finite samples
// become silence, and the caller learns how many there were.
#include <cstdint>

// Zeroes every sample whose magnitude exceeds |limit| or that is not finite;
// returns how many. Real-time.
uint64_t sanitizeBlock(float* samples, int32_t count, float limit) noexcept;
