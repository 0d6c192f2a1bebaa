/*
 * Walks the channel-by-output matrix after a block change and switches affected routes into
 * re-plan mode, leaving the planning itself to a later pull. A channel drops out early when it has
 * no started stream or its target did not move, so its outputs are visited just when there is
 * something to redo.
 */
#include "engine/core/routes/route_replan.h"

#include <algorithm>

#include "engine/core/channels/bus_source_pull.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_pull_step.h"
#include "engine/devices/stream_state.h"

namespace {

bool outputPlays(const MixThreadState& mix, uint32_t output) noexcept {
    return output < MixThreadState::kFirstBusOutput ? mix.outputStreams[output] != nullptr
                                                    : mix.controlHandle != nullptr;
}

bool targetMoved(const StreamState& stream, uint32_t oldDeviceBlock, uint32_t newDeviceBlock, bool blockChanged,
                 uint32_t passBlock) noexcept {
    // An unchanged cushion can still need a re-plan: with a setpoint period of 240, a pass block
    // changed to 480 counts as moved, while with a period of 480 it does not.
    const uint32_t s = stream.mix.pacing.setpointPeriodFrames;
    if (busCushionFrames(oldDeviceBlock, s) != busCushionFrames(newDeviceBlock, s)) return true;
    return blockChanged && std::max(passBlock, 1u) > s;
}

}  // namespace

void replanRoutesOnBlockChange(MixThreadState& mix, uint32_t oldDeviceBlock, uint32_t newDeviceBlock,
                               bool blockChanged, uint32_t passBlock) noexcept {
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) {
        const StreamState* stream = mix.channelInputs[c].stream;
        if (!stream || stream->mix.pending.channels() < 1 || !pullPlanStarted(*stream)) continue;
        if (!targetMoved(*stream, oldDeviceBlock, newDeviceBlock, blockChanged, passBlock)) continue;
        for (uint32_t o = 0; o < MixThreadState::kOutputs; ++o) {
            RouteState& route = mix.routeState.at(c, o);
            if (!mix.routeEnabled.at(c, o) || !outputPlays(mix, o) || !route.pull.primed) continue;
            route.pull.mode = 1;
            // The wait progress was measured against the old target, so it is dropped together
            // with the mode change.
            route.pull.waitFrames = 0;
            route.pull.seenAvail = 0;
        }
    }
}
