#pragma once
// The first two lines of every health report: how the mix thread's clock
// woke it, and how long its passes took and what they absorbed.
#include <cstdint>
#include <string>

std::string healthLineClock(uint64_t ticks, double wakeLateMaxMs, bool timerMeasured, double wakeAbsorbedMaxMs,
                            uint64_t skips, uint64_t skippedFrames, uint64_t clockGlitches, uint64_t tickCeilingHits);
std::string healthLineMix(uint64_t ticks, double bodyMaxMs, uint64_t bodyOver10ms, double cmdDrainMaxMs,
                          uint64_t heals, bool healMeasured, double healMaxMs, bool asioMeasured,
                          uint64_t asioClockTimeouts, uint64_t telemetryDrops);
