/*
 * Lines up routes that are just starting with the furthest-read running route of the same channel.
 * For each channel with a usable stream it picks that leader, then copies the leader's read
 * position, pull state and standing dwell onto its starting routes. Since the pull state comes
 * along, a joined route counts as running at once and skips its own first fill. Outputs that do
 * not play neither lead nor join.
 */
#include "engine/core/routes/route_join.h"

#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/devices/stream_state.h"

namespace {

bool outputPlays(const MixThreadState& mix, uint32_t output) noexcept {
    return output < MixThreadState::kFirstBusOutput ? mix.outputStreams[output] != nullptr
                                                    : mix.controlHandle != nullptr;
}

// Excludes every route that starting() accepts, so the leader is never overwritten while it is
// being copied. A primed route in a starvation wait matches neither test: it does not lead and is
// not moved.
bool running(const RouteState& route) noexcept {
    return route.live && route.pull.primed && route.pull.mode == 0 && route.pull.waitFrames == 0;
}

bool starting(const RouteState& route) noexcept { return route.live && (!route.pull.primed || route.pull.mode != 0); }

// The running route the servo holds at its target: the one read furthest.
int32_t leadingRoute(const MixThreadState& mix, uint32_t channel) noexcept {
    int32_t lead = -1;
    for (uint32_t o = 0; o < MixThreadState::kOutputs; ++o) {
        const RouteState& route = mix.routeState.at(channel, o);
        if (!outputPlays(mix, o) || !running(route)) continue;
        if (lead < 0 || route.readPosition > mix.routeState.at(channel, uint32_t(lead)).readPosition)
            lead = int32_t(o);
    }
    return lead;
}

}  // namespace

uint32_t joinRunningRoutes(MixThreadState& mix) noexcept {
    uint32_t joined = 0;
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) {
        const StreamState* stream = mix.channelInputs[c].stream;
        if (!stream || stream->mix.pending.channels() < 1) continue;
        const int32_t lead = leadingRoute(mix, c);
        if (lead < 0) continue;
        const RouteState& leader = mix.routeState.at(c, uint32_t(lead));
        for (uint32_t o = 0; o < MixThreadState::kOutputs; ++o) {
            RouteState& route = mix.routeState.at(c, o);
            if (!outputPlays(mix, o) || !starting(route)) continue;
            const bool moved = route.readPosition != leader.readPosition;
            route.readPosition = leader.readPosition;
            route.pull = leader.pull;
            route.standDwell = leader.standDwell;
            if (moved) armSwitchAfterJump(mix, o, c, route.readPosition);
            ++joined;
        }
    }
    return joined;
}
