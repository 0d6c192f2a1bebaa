/*
 * Starts, repositions and retires routes and measures their backlog, all on mix-thread state.
 * Enabling makes a route live near the newest audio; disabling only drops the request, and
 * endRouteLoop fades and retires the route over later passes. A jump of a route already live goes
 * through armSwitchAfterJump, which tells the route's switch whether there was sound to fade from.
 * Read positions count frames from the start of the channel's pending buffer, so unread audio is
 * the buffer's frame count less the position.
 */
#include "engine/core/routes/route_lifecycle.h"

#include <algorithm>
#include <cmath>

#include "engine/core/channels/follower_channels.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_pull_step.h"
#include "engine/core/routes/route_send.h"
#include "engine/devices/stream_state.h"

namespace {

constexpr uint32_t kSetpoint = 480;    // the period of a stream that publishes none of its own
// Short blocks still ride out a late pass or two: 40 ms.
constexpr uint32_t kMinHeldBackFrames = 1920;
constexpr uint32_t kMinHeldBackBlocks = 4;


bool usable(const StreamState* stream) noexcept { return stream && stream->mix.pending.channels() >= 1; }

}  // namespace

uint32_t backlogFrameCount(const StreamState* stream) noexcept {
    return usable(stream) ? stream->mix.pending.frames() : 0;
}

// An endFrame past the buffer is clamped to its end, and an endFrame of 0 leaves nothing to scan,
// which counts as silent. Samples are interleaved, so one loud channel is enough.
bool heardBefore(const PendingBuffer& pending, uint32_t endFrame) noexcept {
    const uint32_t end = std::min(endFrame, pending.frames());
    const uint32_t from = end > kSwitchFadeFrames ? end - kSwitchFadeFrames : 0;
    const float* samples = pending.data();
    for (size_t i = size_t(from) * pending.channels(); i < size_t(end) * pending.channels(); ++i)
        if (std::fabs(samples[i]) > kAudibleLevel) return true;
    return false;
}

// A block of 128 and a period of 480 give 176; a period no longer than the block gives 0, which
// also keeps the unsigned subtraction from wrapping.
uint32_t halfLongerPeriod(uint32_t block, uint32_t period) noexcept {
    return period > block ? (period - block) / 2 : 0;
}

uint32_t steadyReadLag(uint32_t passFrames, uint32_t block, uint32_t period, uint32_t cushion) noexcept {
    return halfLongerPeriod(block, period) + std::max(passFrames, 1u) + cushion;
}

uint32_t mostFramesHeldBack(uint32_t block, uint32_t period, uint32_t slack, uint32_t cushion) noexcept {
    return std::max({kMinHeldBackBlocks * block, kMinHeldBackFrames, std::max(block, period) + slack + cushion});
}

// Only a change of the request acts: repeating a disable must not restart the retire timer, and
// repeating an enable must not move the read position. A route enabled again while it still fades
// keeps its gain, switch and pull state, so it carries on without a break; one that had retired
// starts from gain 0 with a fresh pull plan.
void enableRouteOnMixThread(MixThreadState& e, uint32_t c, uint32_t o, bool enabled, uint32_t passFrames) noexcept {
    if (c >= MixThreadState::kChannels || o >= MixThreadState::kOutputs) return;
    const RouteId r{c, o};
    const bool wasRequested = e.routeEnabled[r] != 0;
    e.routeEnabled[r] = enabled ? 1 : 0;
    RouteState& route = e.routeState[r];
    if (!enabled) {
        if (wasRequested) route.retireTimer = 0;
        return;
    }
    if (wasRequested) return;
    const bool wasLive = route.live != 0;
    if (!wasLive) {
        resetRouteSwitch(e.routeSwitch[r]);
        e.routeGainNow[r] = 0.0f;
        route.audibleAtEnd = 0;
    }
    route.live = 1;
    route.retireTimer = 0;
    if (!wasLive) route.pull = RoutePullState{};
    const StreamState* stream = e.channelInputs[c].stream;
    if (usable(stream)) {
        const uint32_t unread = backlogFrameCount(stream);
        const uint32_t period = stream->mix.pacing.setpointPeriodFrames;
        const uint32_t setpoint = period ? period : kSetpoint;
        const uint32_t block = e.mixClock.passBlock;
        const uint32_t target = pullTargetFrames(block, setpoint, pullPlanStarted(*stream),
                                                 int64_t(passFrames) - int64_t(block), e.mixClock.deviceBlock);
        // The count covers the whole buffer, so this is a position in it: 3000 frames and a target
        // of 960 give 2040. The route only moves forward to it.
        const uint32_t keepBack = unread > target ? unread - target : 0;
        if (route.readPosition < keepBack) {
            route.readPosition = keepBack;
            if (wasLive) armSwitchAfterJump(e, o, c, keepBack);
        }
    }
    syncLinkedRoute(e, c, o, wasLive);
}

// Looks at the samples just before the landing position first. If they are silent but the buffer
// held less than a full fade window there, or the position lies past its end, the switch's own
// quiet count decides instead; without a usable stream that count is all there is.
bool armSwitchAfterJump(MixThreadState& e, uint32_t o, uint32_t c, uint32_t position) noexcept {
    RouteSwitchState& sw = e.routeSwitch.at(c, o);
    const StreamState* stream = e.channelInputs[c].stream;
    bool audible = false;
    if (usable(stream)) {
        const uint32_t end = std::min(position, backlogFrameCount(stream));
        audible = heardBefore(stream->mix.pending, end);
        if (!audible) {
            const bool fullWindow = end == position && end >= kSwitchFadeFrames;
            audible = !fullWindow && sw.quiet < kSwitchFadeFrames;
        }
    } else {
        audible = sw.quiet < kSwitchFadeFrames;
    }
    requestSwitchJump(sw, audible);
    return audible;
}

void watchRouteBacklog(const MixRecords& records, uint32_t o, uint32_t c, uint32_t passFrames,
                       int32_t headroomFrames, bool held) noexcept {
    MixThreadState& e = records.mix;
    const StreamState* stream = e.channelInputs[c].stream;
    if (!usable(stream)) return;
    const MixClockState& clock = e.mixClock;
    const uint32_t block = std::max(clock.passBlock, 1u);
    const uint32_t period = stream->mix.pacing.setpointPeriodFrames;
    // Switches the driver entered after the one that woke the pass bring
    // their frames in the next passes: they are not a backlog that stands.
    const uint32_t inFlight = clock.asio.inFlightFrames;
    const uint32_t cushion = stream->mix.pacing.cushionFrames(clock.deviceBlock >= 1 ? clock.deviceBlock : block, block);
    RouteState& route = e.routeState.at(c, o);
    const uint32_t frames = backlogFrameCount(stream);
    const uint32_t unread = frames > route.readPosition ? frames - route.readPosition : 0;
    // Counted before the early return below, so a held route still reports its gap.
    RouteCounterBlock& counters = records.published.health.routes.at(c, o);
    counters.add(kRouteLagChecks, 1);
    counters.sample(kRouteGapMin, unread);
    counters.sample(kRouteGapMax, unread);
    counters.sample(kRouteGapFrames, unread);
    const uint32_t headroom = headroomFrames > 0 ? uint32_t(headroomFrames) : 0;
    // With block 128, period 480, headroom 1440, nothing in flight and a cushion of 200, slack is
    // 1440 and the limit 480 + 1440 + 200 = 2120. A backlog of 3000 at a pass of 128 then snaps to
    // 176 + 128 + 200 = 504 frames behind the newest.
    const uint32_t slack = std::max({headroom + inFlight, block, halfLongerPeriod(block, period)});
    // A route that is still filling toward its target is left to its plan.
    if (unread <= mostFramesHeldBack(block, period, slack, cushion) || held) return;
    counters.add(kRouteSnaps, 1);
    const uint32_t keep = steadyReadLag(passFrames + inFlight, block, period, cushion);
    const uint32_t position = frames > keep ? frames - keep : 0;
    if (position > route.readPosition) counters.add(kRouteDiscardedFrames, position - route.readPosition);
    route.readPosition = position;
    armSwitchAfterJump(e, o, c, position);
    // The snap has already placed the route, so a pending re-plan or fill is dropped; left on, it
    // would skip or pad again towards its target.
    if (route.pull.mode != 0) {
        route.pull.mode = 0;
        route.pull.waitFrames = 0;
        route.pull.seenAvail = 0;
    }
}

void endRouteLoop(MixThreadState& e, uint32_t passFrames) noexcept {
    const PassRamp ramp = passRamp(passFrames);
    for (uint32_t flat = 0; flat < kRouteCount; ++flat) {
        const RouteId r = RouteId::fromFlat(flat);
        RouteState& route = e.routeState[r];
        const bool produced = route.producedThisPass != 0;
        // Cleared ahead of the skip below so that no route, live or not, carries the flag into the
        // next pass.
        route.producedThisPass = 0;
        if (!route.live || e.routeEnabled[r]) continue;
        // A disabled route that produced nothing is ramped down here, as otherwise it would keep
        // its gain until the timer ran out.
        if (!produced) e.routeGainNow[r] = std::max(e.routeGainNow[r] - ramp.maxStep, 0.0f);
        route.retireTimer += passFrames;
        // The timer bounds the fade even if the gain never gets low enough: with passes of 480
        // frames the 64th reaches 30720 and retires the route.
        if (e.routeGainNow[r] <= 1e-6f || route.retireTimer > kRouteRetireFrames) {
            route.live = 0;
            route.retireTimer = 0;
            e.routeGainNow[r] = 0.0f;
            resetRouteSwitch(e.routeSwitch[r]);
        }
    }
}
