/*
 * Dates the engine's start in UTC, then moves it to the steady clock by subtracting the same age.
 */
#include "engine/diagnostics/stream_watch.h"

void stampEngineStart(StreamWatch& watch, uint64_t nowUtcMs, int64_t nowSteadyMs, bool haveCreation,
                      uint64_t creationUtcMs) {
    const bool plausible = haveCreation && creationUtcMs >= 1 && creationUtcMs <= nowUtcMs;
    const uint64_t start = plausible ? creationUtcMs : nowUtcMs;
    watch.engineStartUtcMs = start;
    // With UTC now 10000, start 4000 and steady now 7000, this gives 1000.
    watch.engineStartMs = nowSteadyMs - int64_t(nowUtcMs) + int64_t(start);
}
