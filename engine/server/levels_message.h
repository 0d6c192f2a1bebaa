#pragma once
// The common part of the `levels` message, the engine's heartbeat to its
// clients: meters, clock, input and driver counters, persona state, open
// failures and the latency report, written member by member without a JSON
// library. Level thread only.
#include <array>
#include <string>

#include "engine/core/meters/level_readings.h"
#include "engine/core/meters/mix_status.h"
#include "engine/core/routes/route_counters.h"
#include "engine/server/asio_driver_status.h"

class AudioEngine;

// What the tick took before the first member.
struct LevelsTickInputs {
    MeterLevels meters;
    MixStatus status;
    RouteArray<RouteCounterValues> routes{};  // the tick's one copy of the route counters
};

// Linear peaks and clip flags of the level conversion.
float linearPeak(float peakDb) noexcept;
float clipFlag(float peakDb) noexcept;

// Prints the driver warnings that are due on standard error, as
// appendLevelsPrefix would, without formatting anything.
void warnDriverFailures(AudioEngine& engine);

// Appends everything from "type" to "persona_active_count" (no closing brace).
// May print the driver warnings on standard error.
void appendLevelsPrefix(std::string& out, AudioEngine& engine, const LevelsTickInputs& tick,
                        AsioDriverStatus& asioStatus);
