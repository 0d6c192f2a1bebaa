/*
 * For each output, finds the requested route with the largest total delay and reports that one
 * route's three parts in milliseconds, so the parts belong together rather than being separate
 * maxima.
 */
#include "engine/core/outputs/output_latency_parts.h"

void outputLatencyParts(uint32_t sampleRate, const int32_t* rackLatency, const int32_t* personaLatency,
                        const RouteArray<uint8_t>& requested, const RouteArray<int32_t>& routeDelayFrames,
                        OutputLatencyParts* out) noexcept {
    const float msPerFrame = sampleRate ? 1000.0f / float(sampleRate) : 0.0f;
    for (uint32_t o = 0; o < kEngineOutputs; ++o) {
        out[o] = OutputLatencyParts{};
        // Starting below zero lets a route with a total of 0 count; on a tie the lower channel
        // stays.
        int64_t worst = -1;
        for (uint32_t c = 0; c < kEngineChannels; ++c) {
            const RouteId route{c, o};
            if (!requested[route]) continue;
            const int64_t total = int64_t(routeDelayFrames[route]) + rackLatency[c] + personaLatency[c];
            if (total <= worst) continue;
            worst = total;
            out[o].dspMs = float(rackLatency[c]) * msPerFrame;
            out[o].personaMs = float(personaLatency[c]) * msPerFrame;
            out[o].timingMs = float(routeDelayFrames[route]) * msPerFrame;
        }
    }
}
