#include "engine/core/routes/route_pull_step.h"

#include <algorithm>
#include <cmath>

#include "engine/core/channels/bus_source_pull.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/core/routes/route_resync_count.h"
#include "engine/devices/stream_state.h"

namespace {

uint32_t unreadFrames(const StreamState& stream, uint32_t readPosition) noexcept {
    const uint32_t frames = stream.mix.pending.frames();
    return frames > readPosition ? frames - readPosition : 0;
}

// The backlog a route aims for counts from the newest appended frame, but
// that frame was captured some time before the pass: whether the packet due at
// the pass's own instant was drained before the pass read the ring moves the
// backlog by a packet and the age back by as much. Aiming at the target less
// the age lands the route at the same latency either way, so two routes of one
// device start level however the drain threads ran.
uint32_t targetLessCaptureAge(uint32_t target, double capturedAgoFrames) noexcept {
    const auto age = uint32_t(std::lround(std::max(capturedAgoFrames, 0.0)));
    return target > age ? target - age : std::min(target, 1u);
}

}  // namespace

// An ASIO input pair's pulls never start: the driver hands over exactly the
// block each pass it paces, in step with the outputs it feeds, so its routes
// take each block as it comes and keep no cushion behind it.
bool pullPlanStarted(const StreamState& stream) noexcept { return !stream.mix.pacing.asio; }

PullPlan pullPlanForRoute(const MixRecords& records, uint32_t o, uint32_t c, const StreamState& stream,
                          uint32_t available, uint32_t passFrames, const PullPacing& pacing) noexcept {
    MixThreadState& mix = records.mix;
    RouteState& route = mix.routeState.at(c, o);
    RoutePullState& pull = route.pull;
    const uint32_t pb = std::max(pacing.passBlock, 1u);
    const uint32_t db = pacing.deviceBlock < 1 ? pb : pacing.deviceBlock;
    const uint32_t s = stream.mix.pacing.setpointPeriodFrames ? stream.mix.pacing.setpointPeriodFrames : pb;
    const uint32_t pf = std::max(passFrames, 1u);
    uint32_t target = 0, tolerance = 0;
    if (pull.mode != 0) {
        const int64_t base = int64_t((s > pb ? s - pb : 0) / 2) + int64_t(pf);
        // A secondary side is fed by its owner's pull, whose age is the one its frames carry.
        const uint32_t fed = stream.link.secondary && stream.link.ownerChannel >= 0 ? uint32_t(stream.link.ownerChannel) : c;
        target = targetLessCaptureAge(pullTargetFrames(pb, s, true, base, db), mix.channelInputs[fed].capturedAgoFrames);
        tolerance = uint32_t(std::trunc(2.0 * busCushionFrames(db, s) * 0.02));
    }
    const bool started = pullPlanStarted(stream);
    const uint32_t keep = pullKeepFrames(pf, pb, s, started, db);
    const uint8_t enteredMode = pull.mode;
    const PullPlan plan = planRoutePull(pull, available, pf, started, keep, target, tolerance, kStarvedWaitLimitFrames);
    pull = RoutePullState{plan.nextWaitFrames, plan.nextSeenAvail, plan.nextPrimed, plan.nextMode};

    // A route joining its source's clock (a re-plan towards its target)
    // that has to skip or pad to reach it is a clock join; its pad is silence.
    RouteCounterBlock& counters = records.published.health.routes.at(c, o);
    if (enteredMode == 1 && (plan.skip > 0 || plan.padded)) counters.add(kRouteClockJoins, 1);
    if (plan.padded) counters.add(kRouteClockJoinSilenceFrames, pf - std::min(plan.take, pf));
    if (plan.starvedWait)
        countRouteResync(records.published.health, c, o, available, pf, pb, stream.mix.pending.frames(),
                         stream.mix.framesAtPassStart);
    if (plan.skip > 0) {
        route.readPosition += plan.skip;
        counters.add(kRouteDiscardedFrames, plan.skip);
        // A route not yet heard (its gain still 0, as when it re-plans
        // before it first plays) comes in on its own gain ramp; a switch
        // fade laid over that ramp would bend it.
        if (mix.routeGainNow.at(c, o) > 0.0f) armSwitchAfterJump(mix, o, c, route.readPosition);
    }
    return plan;
}

void advanceRouteRead(MixThreadState& mix, uint32_t o, uint32_t c, uint32_t base, const PullPlan& plan) noexcept {
    RouteState& route = mix.routeState.at(c, o);
    route.readPosition = base + plan.take + plan.hold;
    if (plan.take > 0) armSwitchAfterJump(mix, o, c, route.readPosition);
}

void advanceRoutePlans(const MixRecords& records, uint32_t o, uint32_t passFrames, const PullPacing& pacing) noexcept {
    MixThreadState& mix = records.mix;
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) {
        RouteState& route = mix.routeState.at(c, o);
        const StreamState* stream = mix.channelInputs[c].stream;
        if (!route.live || !stream || stream->mix.pending.channels() < 1) continue;
        const PullPlan plan =
            pullPlanForRoute(records, o, c, *stream, unreadFrames(*stream, route.readPosition), passFrames, pacing);
        advanceRouteRead(mix, o, c, route.readPosition, plan);
    }
}

uint32_t trimStandingBacklog(const MixRecords& records, uint32_t o, uint32_t c, const StreamState& stream,
                             uint32_t passFrames, int32_t gateFrames, uint32_t asioBlock) noexcept {
    if (!stream.mix.pacing.asio) return 0;
    MixThreadState& mix = records.mix;
    RouteState& route = mix.routeState.at(c, o);
    const RoutePullState& pull = route.pull;
    const bool eligible = gateFrames >= 0 && passFrames > 0 && pull.primed && pull.mode == 0 && pull.waitFrames == 0;
    const uint32_t fill = unreadFrames(stream, route.readPosition);
    const uint32_t atIntake = stream.mix.framesAtPassStart;
    const uint32_t older = atIntake > route.readPosition ? atIntake - route.readPosition : 0;
    const StandTrim trim = standTrimDecision(route.standDwell, uint32_t(std::max(gateFrames, 0)), eligible, fill,
                                             older, passFrames, asioBlock);
    if (trim.frames == 0) return 0;
    route.readPosition += trim.frames;
    AsioHealth& asio = records.published.health.asio;
    if (trim.reason == kTrimCap)
        asio.standTrimsCap.add(1);
    else
        asio.standTrimsDwell.add(1);
    asio.standTrimFrames.add(trim.frames);
    armSwitchAfterJump(mix, o, c, route.readPosition);
    return trim.frames;
}
