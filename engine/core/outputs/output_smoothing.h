#pragma once
// Exponential smoothing of the outputs' per-pass readings: the latency
// estimates clients are shown (hardware and bus outputs) and the device fill
// a render output's drift ratio steers by. Mix thread, once per pass.
#include <cstdint>

// A latency reading weighs 1/20: at one pass per 10 ms the estimate settles
// over about 200 ms, steady to read while a queue swings by a pass's frames.
constexpr double kLatencyReadingWeight = 0.05;
// A padding reading weighs 1/10: the fill settles over about ten passes, the
// span over which the drift ratio itself moves (4800 frames).
constexpr double kPaddingReadingWeight = 0.1;
// The mix runs at 48 kHz; latency readings count its frames.
constexpr double kMixFramesPerSecond = 48000.0;

// Moves `previous` toward `reading` by the reading's weight.
inline double exponentialAverage(double previous, double reading, double readingWeight) noexcept {
    return (1.0 - readingWeight) * previous + readingWeight * reading;
}

// The latency estimate after a pass that measured `frames` of delay.
inline float smoothedLatencyMs(float previousMs, double frames) noexcept {
    return float(exponentialAverage(double(previousMs), frames * 1000.0 / kMixFramesPerSecond, kLatencyReadingWeight));
}
