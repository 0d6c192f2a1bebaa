#pragma once
// Splits each output's latency into the chain, persona and alignment parts of
// the requested channel that delays it most.
#include <cstdint>

#include "engine/core/routes/route_index.h"

struct OutputLatencyParts {
    float dspMs = 0.0f;
    float personaMs = 0.0f;
    float timingMs = 0.0f;
};

// rackLatency and personaLatency: 7 values in frames; routeDelayFrames in
// frames; out: 12 entries.
void outputLatencyParts(uint32_t sampleRate, const int32_t* rackLatency, const int32_t* personaLatency,
                        const RouteArray<uint8_t>& requested, const RouteArray<int32_t>& routeDelayFrames,
                        OutputLatencyParts* out) noexcept;
