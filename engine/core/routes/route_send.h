#pragma once
// One route's contribution to an output over a pass: it reads its channel's
// backlog at its own read position, hides every jump of that position
// (and every start or stop of the source) behind a 240-sample fade, and adds
// the result times the route's ramped gain product to the output's mix.
#include <cstdint>

#include "engine/core/outputs/output_stage.h"
#include "engine/core/routes/route_switch_state.h"

constexpr uint32_t kLongSilence = UINT32_MAX;
constexpr float kAudibleLevel = 0.001f;

// The channel's unread audio as a route sees it; samples null means the
// channel has no buffer. A frame past `frames` reads as missing.
struct RouteSource {
    const float* samples = nullptr;  // interleaved, channels samples per frame
    uint32_t channels = 0;           // 1: left = right
    uint32_t frames = 0;
};

// Where a send's samples go. mix is added to, tap overwritten; sum (the bus's
// voice or other sum) is added to when not null.
struct RouteSinks {
    float* mix = nullptr;
    float* tap = nullptr;
    float* sum = nullptr;
};

// The gain product of one route over one pass: channel volume x route gain
// ramp x the channel's mute/solo gate ramp x the alignment opening.
struct RouteGainProduct {
    float volume = 1.0f;
    float gain = 0.0f;
    float step = 0.0f;  // per ramping sample
    float gateStart = 1.0f;
    float gateSlope = 0.0f;
    float openStart = 1.0f;
    float openStep = 0.0f;
    uint32_t length = kRampFrames;

    float at(uint32_t i) const noexcept {
        const float m = float(i < length ? i : length);
        return volume * (gain + m * step) * (gateStart + m * gateSlope) * (openStart + m * openStep);
    }
    // The route gain after a send that produced `produced` samples: the ramp
    // only advances over samples the route actually played.
    float gainAfter(uint32_t produced) const noexcept {
        return gain + float(produced < length ? produced : length) * step;
    }
};

struct RouteGainInputs {
    float volume = 1.0f;      // channel volume, not ramped
    float gain = 0.0f;        // current route gain
    float gainTarget = 1.0f;  // set_route_gain
    bool requested = false;
    float gateStart = 1.0f;  // channel audibleGain at the pass start
    float gateEnd = 1.0f;
    float dipStart = 0.0f;  // alignment dip; 0 when no alignment runs
    float dipEnd = 0.0f;
};
RouteGainProduct routeGainForPass(const RouteGainInputs& in, const PassRamp& ramp) noexcept;

// The target of a channel's mute/solo gate: while any channel is soloed only
// soloed channels are heard and mute is ignored.
float channelGateTarget(bool anySoloed, bool soloed, bool muted) noexcept;

// Starts a switch of the read position: a route heard within the last 240
// samples crossfades from its held last sample; otherwise the jump is
// immediate, or a plain fade-in when fadeIn.
void armRouteSwitch(RouteSwitchState& state, bool fadeIn) noexcept;

struct RouteSendResult {
    uint32_t produced = 0;           // samples up to and including the last emitted one
    uint32_t neededWithoutAudio = 0;  // missing source frames the gain would have played
};

// The send over one pass (the bus variant): lead-in samples of silence, then
// `take` source frames from readPosition - delay. Real-time: no allocation.
RouteSendResult mixRouteFromInput(RouteSwitchState& state, const RouteSource& source, int64_t readPosition,
                                  int32_t delay, uint32_t take, uint32_t passFrames, uint32_t leadIn,
                                  const RouteGainProduct& gain, const RouteSinks& sinks) noexcept;
// The send of a channel without a stream: every frame missing, stopping once
// the lead-in is over and no fade runs.
RouteSendResult mixRouteTail(RouteSwitchState& state, uint32_t passFrames, uint32_t leadIn,
                             const RouteGainProduct& gain, const RouteSinks& sinks) noexcept;
// The tail with the idle shortcut: a silent route with nothing unread skips
// the send altogether.
RouteSendResult mixRouteTailIdle(RouteSwitchState& state, uint32_t passFrames, uint32_t leadIn,
                                 const RouteGainProduct& gain, const RouteSinks& sinks) noexcept;

// Back to the initial state: silent for a long time, no fade, no flags.
void resetRouteSwitch(RouteSwitchState& state) noexcept;
