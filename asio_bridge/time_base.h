#pragma once
// Integer time arithmetic of the bridge's schedule. Whole seconds and the
// remainder are converted apart so that 64-bit products never overflow over
// long runs; every part truncates.
#include <cstdint>

inline int64_t countsForFrames(uint64_t frames, uint32_t rate, int64_t frequency) {
    return int64_t(frames / rate) * frequency + int64_t((frames % rate) * uint64_t(frequency) / rate);
}

inline uint64_t framesForCounts(int64_t counts, uint32_t rate, int64_t frequency) {
    return uint64_t(counts / frequency) * rate + uint64_t(counts % frequency) * rate / uint64_t(frequency);
}

inline int64_t hundredNsForCounts(int64_t counts, int64_t frequency) {
    return (counts / frequency) * 10'000'000 + (counts % frequency) * 10'000'000 / frequency;
}

inline int64_t nanosecondsForCounts(int64_t counts, int64_t frequency) {
    return (counts / frequency) * 1'000'000'000 + (counts % frequency) * 1'000'000'000 / frequency;
}

// Twice the block at 44100 Hz, rounded up to a whole millisecond, plus 18 ms:
// the rate-independent margin a stamped bus write is due after its block.
inline uint32_t leadMilliseconds(uint32_t bufferFrames) { return (2 * bufferFrames * 1000 + 44099) / 44100 + 18; }

inline int64_t leadTicksFor(uint32_t bufferFrames, int64_t frequency) {
    return countsForFrames(uint64_t(leadMilliseconds(bufferFrames)) * 48, 48000, frequency);
}

inline long inputLatencyFrames(uint32_t rate, uint32_t bufferFrames) {
    return long(2 * bufferFrames + (uint64_t(rate) * 63 + 999) / 1000);
}

inline long outputLatencyFrames(uint32_t rate, uint32_t bufferFrames) {
    uint64_t m = (2ull * bufferFrames * 1000 + 44099) / 44100;
    return long(bufferFrames + (uint64_t(rate) * (m + 58) + 999) / 1000);
}

// Bytes behind the writer a lane reader starts at: one block of the lane plus
// 50 ms at 48000 Hz.
inline uint64_t laneBackoffTarget(uint32_t bufferFrames, uint32_t hostRate) {
    uint64_t laneFrames = (uint64_t(bufferFrames) * 48000 + hostRate - 1) / hostRate;
    return laneFrames * 8 + 19200;
}
