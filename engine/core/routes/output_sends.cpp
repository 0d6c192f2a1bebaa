#include "engine/core/routes/output_sends.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/meters/pass_meters.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/channels/bus_source_pull.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/core/routes/route_pull_plan.h"
#include "engine/core/routes/route_pull_step.h"
#include "engine/core/routes/route_send.h"
#include "engine/devices/stream_state.h"

namespace {

// Hardware outputs hear the signal before the post-voice node while its copy
// keeps pace with the backlog.
RouteSource sourceFor(const CaptureMixRecord& input, bool hardware) noexcept {
    const bool preVoice = hardware && input.pendingAuxActive &&
                          input.pendingAux.frames() == input.pending.frames();
    const PendingBuffer& pending = preVoice ? input.pendingAux : input.pending;
    return RouteSource{pending.data(), pending.channels(), pending.frames()};
}

// What a route's send takes this pass. A route re-planning against its
// target backlog (its input was just replaced, or it starts on a
// drift-resampled input) waits or pads with silence until the backlog
// reaches the target, so the input's drift servo starts at its set point
// instead of chasing it for seconds; any other route takes the pass once its
// first fill is there, and waits up to 80 ms for a source that runs short.
struct RouteTake {
    uint32_t take = 0;
    uint32_t lead = 0;  // silent frames before the taken ones
    uint32_t hold = 0;  // frames passed over when the route gives up waiting
    bool planned = false;  // the take is exact: a re-plan's fill or pad
    bool padded = false;   // the silence around the take is the plan's own
    bool waiting = false;  // nothing is taken: the route fades out and waits
};

RouteTake planRouteTake(const MixRecords& records, uint32_t c, uint32_t o, RouteState& route,
                        const StreamState& stream, uint32_t available, uint32_t frames) noexcept {
    RouteTake t;
    const MixClockState& clock = records.mix.mixClock;
    const PullPacing pacing{clock.passBlock, clock.deviceBlock};
    RoutePullState& pull = route.pull;
    // Taking whatever happens to be there would leave a drift-resampled
    // input's servo to bend the pitch for seconds while it refills.
    if (pull.mode == 0 && !pull.primed && stream.mix.pacing.driftActive) pull.mode = 1;
    t.planned = pull.mode != 0;
    // The new input has not delivered yet: the re-plan waits for its first frames.
    if (t.planned && available == 0) return t;
    const PullPlan plan = pullPlanForRoute(records, o, c, stream, available, frames, pacing);
    t.take = std::min(plan.take, frames);
    t.lead = std::min(plan.padFrames, frames - t.take);
    t.hold = plan.hold;
    t.padded = plan.padded;
    // A pass that outgrew the block (a late wake) asks more than a source
    // that delivered its block holds: the route plays what is there and
    // fades out the rest rather than go silent for a whole pass.
    if (!t.planned && plan.starvedWait && available >= pacing.passBlock) t.take = available;
    t.waiting = !t.planned && t.take == 0;
    if (plan.nextMode == 2 && plan.padFrames == 0) {
        // A fill starts by taking the few frames that square its wait with
        // whole passes; played, they would be a click before the silence of
        // the wait, so they are passed over silently instead.
        t.hold += t.take;
        t.take = 0;
    }
    return t;
}

// Why a route's pass gave its strip none of the channel's audio, or kNotWithheld.
constexpr uint32_t kNotWithheld = 3;
uint32_t withheldReason(const RouteTake& plan, uint32_t available) noexcept {
    if (available == 0) return kWithheldEmpty;
    if (plan.waiting) return kWithheldShort;
    if (plan.take == 0 && plan.lead == 0) return kWithheldCatchUp;  // a fill passing frames over
    return kNotWithheld;
}

// One read's counts: its alignment, what it withheld and what it left silent.
void countRouteRead(const MixRecords& records, uint32_t c, uint32_t o, const RouteState& route,
                    const RouteTake& plan, uint32_t available, bool zeroFill) noexcept {
    RouteCounterBlock& counters = records.published.health.routes.at(c, o);
    counters.add(kRouteReads, 1);
    if (route.delay > 0) {
        counters.add(kRouteAlignReads, 1);
        // Frames before the backlog's start are not there to be read: they play as silence.
        const uint32_t back = uint32_t(route.delay);
        if (back > route.readPosition) counters.add(kRouteAlignUnservableFrames, back - route.readPosition);
    }
    if (zeroFill) counters.add(kRouteZeroFills, 1);
    const uint32_t reason = withheldReason(plan, available);
    if (reason == kNotWithheld) return;
    counters.add(kRouteWithheldTicks, 1);
    records.published.channelWithheldTicks[c][reason].fetch_add(1, std::memory_order_relaxed);
}

// A route whose pull plan re-plans or fills toward its target keeps the
// backlog its plan is building; an ASIO output whose clock is not flowing
// takes nothing, so its routes are not held then.
bool routeHeldByPlan(const MixRecords& records, uint32_t o, uint32_t c) noexcept {
    const MixThreadState& e = records.mix;
    const RenderStreamState* output = e.outputStreams[o];
    const AsioClockState& clock = e.mixClock.asio;
    if (output && output->device.asio && (!clock.hostReadable || clock.withholding)) return false;
    return e.routeState.at(c, o).pull.mode != 0;
}

// A stand trim comes first: what it leaves is what the backlog cap judges.
void watchRouteOfOutput(const MixRecords& records, uint32_t o, uint32_t c, const SendPass& pass) noexcept {
    MixThreadState& e = records.mix;
    const StreamState* stream = e.channelInputs[c].stream;
    if (!e.routeState.at(c, o).live || !stream || stream->mix.pending.channels() < 1) return;
    trimStandingBacklog(records, o, c, *stream, pass.frames, pass.gateFrames, pass.asioBlock);
    watchRouteBacklog(records, o, c, pass.frames, pass.headroomFrames, routeHeldByPlan(records, o, c));
}

}  // namespace

bool outputHasLiveRoute(const MixThreadState& e, uint32_t o) noexcept {
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c)
        if (e.routeState.at(c, o).live) return true;
    return false;
}

void watchOutputBacklogs(const MixRecords& records, uint32_t o, const SendPass& pass) noexcept {
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) watchRouteOfOutput(records, o, c, pass);
}

uint32_t largestRouteBacklog(const MixThreadState& e, uint32_t o) noexcept {
    uint32_t largest = 0;
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) {
        const RouteState& route = e.routeState.at(c, o);
        if (!route.live) continue;
        const uint32_t frames = backlogFrameCount(e.channelInputs[c].stream);
        if (frames > route.readPosition) largest = std::max(largest, frames - route.readPosition);
    }
    return largest;
}

double largestInputPathFrames(const MixThreadState& e, uint32_t o) noexcept {
    double largest = 0.0;
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) {
        const RouteState& route = e.routeState.at(c, o);
        if (!route.live) continue;
        const uint32_t frames = backlogFrameCount(e.channelInputs[c].stream);
        const uint32_t backlog = frames > route.readPosition ? frames - route.readPosition : 0;
        largest = std::max(largest, double(backlog) + e.channelInputs[c].capturedAgoFrames);
    }
    return largest;
}

uint32_t sendRoutesInto(const MixRecords& records, uint32_t o, const SendPass& pass, float* mix, bool hardware) noexcept {
    MixThreadState& e = records.mix;
    const uint32_t frames = pass.frames;
    std::memset(mix, 0, sizeof(float) * 2 * size_t(frames));
    beginRouteMeasures(records, o, frames);
    const RouteSinks sinks{mix, e.mixSide.tap.data(), nullptr};
    uint32_t live = 0;
    for (uint32_t c = 0; c < MixThreadState::kChannels; ++c) {
        const RouteId r{c, o};
        RouteState& route = e.routeState[r];
        if (!route.live) continue;
        ++live;
        RouteSwitchState& sw = e.routeSwitch[r];
        RouteGainInputs in;
        in.volume = e.channels[c].volume;
        in.gain = e.routeGainNow[r];
        in.gainTarget = e.routeGain[r];
        in.requested = e.routeEnabled[r] != 0;
        in.gateStart = e.mixSide.gateStart[c];
        in.gateEnd = e.channels[c].audibleGain;
        in.dipStart = route.dipStart;
        in.dipEnd = route.dipEnd;
        const RouteGainProduct gain = routeGainForPass(in, pass.ramp);

        const StreamState* stream = e.channelInputs[c].stream;
        // The tap holds this route's share alone, for its meters.
        std::memset(e.mixSide.tap.data(), 0, sizeof(float) * 2 * size_t(frames));
        RouteSendResult result;
        if (!stream || stream->mix.pending.channels() < 1) {
            result = mixRouteTailIdle(sw, frames, 0, gain, sinks);
        } else {
            if (!hardware) watchRouteOfOutput(records, o, c, pass);
            const RouteSource source = sourceFor(stream->mix, hardware);
            const uint32_t unread = source.frames > route.readPosition ? source.frames - route.readPosition : 0;
            const RouteTake plan = planRouteTake(records, c, o, route, *stream, unread, frames);
            const uint32_t available = source.frames > route.readPosition ? source.frames - route.readPosition : 0;
            const uint32_t take = plan.take;
            const bool lastLoud =
                take > 0 &&
                std::fabs(source.samples[size_t(route.readPosition + take - 1) * source.channels]) > kAudibleLevel;
            // Silence the plan put in to reach its target is no drop.
            const bool zeroFill = take < frames && !plan.padded && ((take == 0 && route.audibleAtEnd) || lastLoud);
            countRouteRead(records, c, o, route, plan, available, zeroFill);
            route.audibleAtEnd = (take == frames && lastLoud) ? 1 : 0;
            // A source that runs short is read over the whole pass: the frames
            // it lacks count as missing, so a loud route fades out over 240
            // samples instead of stopping dead, and fades back in on return.
            // A route waiting for its source fades out what it last played.
            if (available == 0 || plan.waiting)
                result = mixRouteTailIdle(sw, frames, 0, gain, sinks);
            else if (plan.planned)
                result = mixRouteFromInput(sw, source, route.readPosition, route.delay, take, frames, plan.lead, gain,
                                           sinks);
            else
                result = mixRouteFromInput(sw, source, route.readPosition, route.delay, frames, frames, 0, gain,
                                           sinks);
            route.readPosition += take + plan.hold;
        }
        measureRouteSend(records, c, o, e.mixSide.tap.data(), result.produced);
        e.routeGainNow[r] = gain.gainAfter(result.produced);
        if (result.produced > 0) route.producedThisPass = 1;
    }
    return live;
}
