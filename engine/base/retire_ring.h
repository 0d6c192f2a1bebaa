#pragma once
// Hands what leaves the mix thread (old racks, command batches) to a thread
// that may free it. Single producer (the mix thread) swaps a full vector for
// an emptied one that keeps its capacity, so neither side allocates per hand-over.
#include <array>
#include <atomic>
#include <cstdint>

template <class Slot>
struct RetireRing {
    static constexpr uint32_t kSlots = 8;

    std::array<Slot, kSlots> slots{};
    std::atomic<uint32_t> writeIndex{0};
    std::atomic<uint32_t> readIndex{0};
    std::atomic<uint32_t> overflow{0};

    bool full() const noexcept {
        return writeIndex.load(std::memory_order_relaxed) - readIndex.load(std::memory_order_acquire) >= kSlots;
    }

    // Mix thread: swaps `filled` into the next slot. A full ring counts an
    // overflow and leaves `filled` untouched.
    bool hand(Slot& filled) noexcept {
        if (full()) {
            overflow.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const uint32_t w = writeIndex.load(std::memory_order_relaxed);
        filled.swap(slots[w & (kSlots - 1)]);
        writeIndex.store(w + 1, std::memory_order_release);
        return true;
    }
};
