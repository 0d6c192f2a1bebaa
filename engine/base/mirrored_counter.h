#pragma once
// A counter with one writer thread, mirrored by a relaxed store so that other
// threads (the health report) read it without a lock or a race.
#include <atomic>
#include <cstdint>

struct MirroredCounter {
    uint64_t value = 0;
    std::atomic<uint64_t> mirror{0};

    void add(uint64_t n) noexcept {
        value += n;
        mirror.store(value, std::memory_order_relaxed);
    }
    void raiseTo(uint64_t v) noexcept {
        if (v <= value) return;
        value = v;
        mirror.store(value, std::memory_order_relaxed);
    }
    void set(uint64_t v) noexcept {
        value = v;
        mirror.store(value, std::memory_order_relaxed);
    }
    uint64_t read() const noexcept { return mirror.load(std::memory_order_relaxed); }
};
