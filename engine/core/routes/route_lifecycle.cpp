#include "engine/core/routes/route_lifecycle.h"

#include <algorithm>
#include <cmath>

#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_send.h"
#include "engine/devices/stream_state.h"

namespace {

constexpr uint32_t kBlock = 480;       // timer pass block, the only pacing this engine has
constexpr uint32_t kSetpoint = 480;    // the stream's period; streams publish none of their own
constexpr uint32_t kAudibleWindow = 240;


bool usable(const StreamState* s) noexcept { return s && s->channels >= 1; }

}  // namespace

uint32_t pendingFrameCount(const StreamState* s) noexcept {
    return usable(s) ? uint32_t(s->pending.size() / size_t(s->channels)) : 0;
}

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
    const StreamState* stream = e.channelInputs[c].stream;
    if (!usable(stream)) return;
    const uint32_t pending = pendingFrameCount(stream);
    const uint32_t target = (passFrames > kBlock ? passFrames - kBlock : 0) + kReadCushionFrames;
    const uint32_t keepBack = pending > target ? pending - target : 0;
    if (route.readPosition < keepBack) {
        route.readPosition = keepBack;
        if (wasLive) armSwitchAfterJump(e, o, c, keepBack);
    }
}

bool armSwitchAfterJump(MixThreadState& e, uint32_t o, uint32_t c, uint32_t position) noexcept {
    RouteSwitchState& sw = e.routeSwitch.at(c, o);
    const StreamState* stream = e.channelInputs[c].stream;
    bool audible = false;
    if (usable(stream)) {
        const uint32_t channels = uint32_t(stream->channels);
        const uint32_t n = std::min(position, pendingFrameCount(stream));
        const uint32_t from = n > kAudibleWindow ? n - kAudibleWindow : 0;
        for (uint32_t f = from; f < n && !audible; ++f)
            for (uint32_t k = 0; k < channels; ++k)
                if (std::fabs(stream->pending[size_t(f) * channels + k]) > kAudibleLevel) audible = true;
        if (!audible) {
            const bool fullWindow = n == position && n >= kAudibleWindow;
            audible = !fullWindow && sw.quiet < kAudibleWindow;
        }
    } else {
        audible = sw.quiet < kAudibleWindow;
    }
    sw.audible = audible ? 1 : 0;
    if (sw.command != 2) sw.command = 1;
    return audible;
}

void watchRouteBacklog(MixThreadState& e, uint32_t o, uint32_t c, uint32_t passFrames, int32_t headroomFrames) noexcept {
    const StreamState* stream = e.channelInputs[c].stream;
    if (!usable(stream)) return;
    RouteState& route = e.routeState.at(c, o);
    const uint32_t pending = pendingFrameCount(stream);
    const uint32_t backlog = pending > route.readPosition ? pending - route.readPosition : 0;
    const uint32_t b = kBlock, p = kSetpoint, t = kBlock;
    const uint32_t headroom = headroomFrames > 0 ? uint32_t(headroomFrames) : 0;
    const uint32_t half = p > b ? (p - b) / 2 : 0;
    const uint32_t cap = std::max({4 * b, 1920u, std::max(b, p) + std::max({headroom, b, half}) + t});
    if (backlog <= cap) return;
    RouteCounters& counters = e.mixSide.routes.at(c, o);
    counters.overrunSnaps.fetch_add(1, std::memory_order_relaxed);
    e.mixSide.overrunSnaps.fetch_add(1, std::memory_order_relaxed);
    const uint32_t keep = half + std::max(passFrames, 1u) + t;
    const uint32_t position = pending > keep ? pending - keep : 0;
    if (position > route.readPosition) counters.discardedFrames.add(position - route.readPosition);
    route.readPosition = position;
    armSwitchAfterJump(e, o, c, position);
}

void endRouteLoop(MixThreadState& e, uint32_t passFrames) noexcept {
    const PassRamp ramp = passRamp(passFrames);
    for (uint32_t flat = 0; flat < kRouteCount; ++flat) {
        const RouteId r = RouteId::fromFlat(flat);
        RouteState& route = e.routeState[r];
        const bool produced = route.producedThisPass != 0;
        route.producedThisPass = 0;
        if (!route.live || e.routeEnabled[r]) continue;
        if (!produced) e.routeGainNow[r] = std::max(e.routeGainNow[r] - ramp.maxStep, 0.0f);
        route.retireTimer += passFrames;
        if (e.routeGainNow[r] <= 1e-6f || route.retireTimer > kRouteRetireFrames) {
            route.live = 0;
            route.retireTimer = 0;
            e.routeGainNow[r] = 0.0f;
            resetRouteSwitch(e.routeSwitch[r]);
        }
    }
}
