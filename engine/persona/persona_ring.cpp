/*
 * Passes samples between two threads using counters that only grow; the mask is applied just to
 * the storage index. Their difference is the fill: with capacity 8, write position 10 and read
 * position 5, five samples wait in slots 5, 6, 7, 0 and 1. Each side publishes its own counter
 * after copying.
 */
#include "engine/persona/persona_ring.h"

#include <algorithm>

namespace {
uint64_t powerOfTwoAtLeast(uint64_t n) {
    if (n == 0) return 0;
    uint64_t c = 1;
    while (c < n) c <<= 1;
    return c;
}
}  // namespace

PersonaRing::PersonaRing(uint64_t requested)
    : capacity_(powerOfTwoAtLeast(requested)), mask(capacity_ ? capacity_ - 1 : 0) {
    storage.assign(size_t(capacity_), 0.0f);
}

uint64_t PersonaRing::fill() const noexcept {
    return writePos.load(std::memory_order_acquire) - readPos.load(std::memory_order_acquire);
}

uint64_t PersonaRing::write(const float* source, uint64_t n) noexcept {
    const uint64_t w = writePos.load(std::memory_order_relaxed);
    // Acquire pairs with the reader's release, so a slot counted as free has been copied out
    // before it is overwritten.
    const uint64_t free = capacity_ - (w - readPos.load(std::memory_order_acquire));
    const uint64_t k = std::min(n, free);
    for (uint64_t i = 0; i < k; ++i) storage[size_t((w + i) & mask)] = source[i];
    writePos.store(w + k, std::memory_order_release);
    return k;
}

uint64_t PersonaRing::read(float* destination, uint64_t n) noexcept {
    const uint64_t r = readPos.load(std::memory_order_relaxed);
    const uint64_t k = std::min(writePos.load(std::memory_order_acquire) - r, n);
    for (uint64_t i = 0; i < k; ++i) destination[i] = storage[size_t((r + i) & mask)];
    readPos.store(r + k, std::memory_order_release);
    return k;
}

void PersonaRing::discardAll() noexcept {
    readPos.store(writePos.load(std::memory_order_acquire), std::memory_order_release);
}

uint64_t PersonaRing::skip(uint64_t n) noexcept {
    const uint64_t r = readPos.load(std::memory_order_relaxed);
    const uint64_t k = std::min(writePos.load(std::memory_order_acquire) - r, n);
    readPos.store(r + k, std::memory_order_release);
    return k;
}

void PersonaRing::discardUpTo(uint64_t position) noexcept {
    const uint64_t r = readPos.load(std::memory_order_relaxed);
    // Capped at the write position and applied just when ahead, so a stale mark never moves the
    // reader back.
    const uint64_t target = std::min(position, writePos.load(std::memory_order_acquire));
    if (target > r) readPos.store(target, std::memory_order_release);
}

uint64_t PersonaRing::fillFrom(uint64_t position) const noexcept {
    // The write position is loaded first, so the reader may have passed it by the second load; the
    // comparison then gives 0, not a wrapped number.
    const uint64_t w = writePos.load(std::memory_order_acquire);
    const uint64_t r = std::max(readPos.load(std::memory_order_acquire), position);
    return w > r ? w - r : 0;
}
