#pragma once
// A 60-second window extreme for the health report: the mix thread updates it
// every pass and rolls it; the report reads `mirror`, which holds the extreme
// of the window it last closed. Durations enter as whole microseconds (ceilMicros).
#include <atomic>
#include <cmath>
#include <cstdint>

struct WindowStat {
    uint32_t published = 0;
    uint32_t current = 0;
    uint32_t previous = 0;
    std::atomic<uint32_t> mirror{0};

    void updateMax(uint32_t v) noexcept {
        if (v > current) current = v;
        if (v > published) {
            published = v;
            mirror.store(v, std::memory_order_relaxed);
        }
    }
    // Rolls the window; a new report generation also publishes the closed one.
    void roll(bool newGeneration) noexcept {
        previous = current;
        current = 0;
        if (newGeneration) {
            published = previous;
            mirror.store(previous, std::memory_order_relaxed);
        }
    }
    uint32_t read() const noexcept { return mirror.load(std::memory_order_relaxed); }
};

// Whole microseconds taken upwards, kept in 1..4294967294.
inline uint32_t ceilMicros(double micros) noexcept {
    if (!(micros > 0.0)) return 1;  // also NaN
    double c = std::ceil(micros);
    if (c >= 4294967294.0) return 4294967294u;
    uint32_t v = static_cast<uint32_t>(c);
    return v == 0 ? 1 : v;
}
