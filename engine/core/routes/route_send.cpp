/*
 * Renders one route's pass sample by sample from a bounded source region, through a switch state
 * that carries fades across passes. Both the input send and the tail end up in one loop: a pending
 * command is taken first, steady audio runs through a fast path, and starts, stops and fades go
 * through a slower per-sample step. The state keeps samples before gain, while the sinks receive
 * them after gain. The produced count tells the caller how far the gain ramp may advance.
 */
#include "engine/core/routes/route_send.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kFadeLength = int32_t(kSwitchFadeFrames);

uint32_t addSaturating(uint32_t quiet, uint64_t more) noexcept {
    // Summed in 64 bits so a long-silent route stays at the maximum instead of wrapping to a small
    // count that would look recently heard.
    const uint64_t sum = uint64_t(quiet) + more;
    return sum >= kLongSilence ? kLongSilence : uint32_t(sum);
}

bool audible(float left, float right) noexcept {
    return std::fabs(left) > kAudibleLevel || std::fabs(right) > kAudibleLevel;
}

void takeCommand(RouteSwitchState& s) noexcept {
    if (s.command == kSwitchJump) {
        // Cleared before arming, so the first present frame is not taken for a returning source
        // and armed a second time.
        s.sourceMissing = 0;
        armRouteSwitch(s, s.audible != 0);
    } else if (s.command == kSwitchReset) {
        s.last[0] = s.last[1] = 0.0f;
        s.quiet = kLongSilence;
        s.fadePos = kFadeLength;
        // Marking the source missing makes the next present frame count as a return, which arms a
        // fade-in if the request said audible. The long quiet count keeps that switch from
        // crossfading out of an old sample.
        s.sourceMissing = 1;
        s.fadeInOnReturn = s.audible;
    }
    s.command = kSwitchNone;
}

void emit(const RouteSinks& sinks, uint32_t i, float g, float left, float right) noexcept {
    const float l = g * left, r = g * right;
    sinks.mix[2 * i] += l;
    sinks.mix[2 * i + 1] += r;
    sinks.tap[2 * i] = l;
    sinks.tap[2 * i + 1] = r;
    if (sinks.sum) {
        sinks.sum[2 * i] += l;
        sinks.sum[2 * i + 1] += r;
    }
}

// One sample while a fade runs or the source is missing; true when a fade ran for it.
bool slowSample(RouteSwitchState& s, bool missing, float inLeft, float inRight, float& outLeft,
                float& outRight) noexcept {
    if (missing && !s.sourceMissing) {
        s.sourceMissing = 1;
        // A source that vanishes while heard, or halfway through its own fade-in, fades in again
        // on return. One that had been quiet for 240 samples or more comes back at once.
        s.fadeInOnReturn = (s.quiet < 240) || (s.fadePos < kFadeLength && s.fadeIn);
        s.fadeIn = 0;
        s.fadingOut = s.quiet < 240;
        s.held[0] = s.fadingOut ? s.last[0] : 0.0f;
        s.held[1] = s.fadingOut ? s.last[1] : 0.0f;
        s.fadePos = s.fadingOut ? 0 : kFadeLength;
    } else if (!missing && s.sourceMissing) {
        s.sourceMissing = 0;
        armRouteSwitch(s, s.fadeInOnReturn != 0);
    }
    if (missing) inLeft = inRight = 0.0f;
    const bool fading = s.fadePos < kFadeLength;
    if (fading) {
        // At fadePos 60, p is 0.25: the held sample weighs 0.75 and the input 0.25 with a fade-in,
        // or 1 without one.
        const float p = float(s.fadePos) / float(kFadeLength);
        const float a = s.fadingOut ? 1.0f - p : 0.0f;
        const float b = s.fadeIn ? p : 1.0f;
        ++s.fadePos;
        outLeft = a * s.held[0] + b * inLeft;
        outRight = a * s.held[1] + b * inRight;
    } else {
        outLeft = inLeft;
        outRight = inRight;
    }
    // The blended value is stored, so a switch that interrupts a fade continues from what was last
    // produced rather than from the raw input.
    s.last[0] = outLeft;
    s.last[1] = outRight;
    s.quiet = audible(outLeft, outRight) ? 0 : addSaturating(s.quiet, 1);
    return fading;
}

struct FrameReader {
    const RouteSource& source;
    int64_t first;  // source frame of sample leadIn

    bool read(int64_t offset, float& left, float& right) const noexcept {
        const int64_t index = first + offset;
        // A delay can push the index below zero; such frames read as missing, just like those past
        // the end.
        if (!source.samples || source.channels == 0 || index < 0 || index >= int64_t(source.frames)) return false;
        const float* frame = source.samples + size_t(index) * source.channels;
        left = frame[0];
        right = source.channels == 1 ? frame[0] : frame[1];
        return true;
    }
};

RouteSendResult send(RouteSwitchState& s, const FrameReader& reader, uint32_t take, uint32_t passFrames,
                     uint32_t leadIn, bool tail, const RouteGainProduct& gain, const RouteSinks& sinks) noexcept {
    takeCommand(s);
    RouteSendResult result;
    // The sum is taken in 64 bits, so a large take cannot wrap and shorten the region.
    const uint32_t regionEnd = std::min<uint64_t>(uint64_t(leadIn) + take, passFrames);
    uint32_t i = 0;
    while (i < passFrames) {
        const bool inRegion = i < regionEnd;
        // Past the source region only a running fade still plays; the tail
        // first lets a source that was just heard start its fade-out.
        if (!inRegion && s.fadePos >= kFadeLength && (s.sourceMissing || !tail)) break;
        float inLeft = 0.0f, inRight = 0.0f;
        const bool missing = i < leadIn || !inRegion || !reader.read(int64_t(i) - leadIn, inLeft, inRight);
        // Lead-in silence is expected and a zero gain would hide the gap, so neither counts as
        // missing audio.
        if (missing && i >= leadIn && inRegion && gain.at(i) != 0.0f) ++result.neededWithoutAudio;

        if (!missing && !s.sourceMissing && s.fadePos >= kFadeLength) {
            // Fast path: the source plays as it is until the region ends or a
            // frame is missing; quiet is settled once for the run.
            const uint32_t runStart = i;
            uint32_t lastLoud = UINT32_MAX;
            float left = inLeft, right = inRight;
            while (true) {
                emit(sinks, i, gain.at(i), left, right);
                if (audible(left, right)) lastLoud = i;
                s.last[0] = left;
                s.last[1] = right;
                ++i;
                if (i >= regionEnd || !reader.read(int64_t(i) - leadIn, left, right)) break;
            }
            // With samples 0 to 479 played and the last loud one at 400, quiet becomes 79. A
            // silent run of 100 adds 100 to the earlier count. Otherwise 240 is enough, because
            // the fade decisions only ask whether quiet is below 240.
            const uint32_t run = i - runStart;
            if (lastLoud != UINT32_MAX && i - lastLoud <= 240)
                s.quiet = i - 1 - lastLoud;
            else if (lastLoud == UINT32_MAX && run < 240)
                s.quiet = addSaturating(s.quiet, run);
            else
                s.quiet = 240;
            result.produced = i;
            continue;
        }

        float outLeft, outRight;
        const bool fadeRan = slowSample(s, missing, inLeft, inRight, outLeft, outRight);
        // Past the region, a tail whose source was already quiet starts no fade; its sample is not
        // emitted and the loop stops at the next one.
        if (i < regionEnd || fadeRan) {
            emit(sinks, i, gain.at(i), outLeft, outRight);
            result.produced = i + 1;
        }
        ++i;
    }
    if (i < passFrames) {
        // The rest of the pass is silence, so no old sample may be held by a later switch.
        // Stopping at sample 100 of 480 adds 380 quiet samples.
        s.last[0] = s.last[1] = 0.0f;
        s.quiet = addSaturating(s.quiet, passFrames - i);
    }
    return result;
}

}  // namespace

RouteGainProduct routeGainForPass(const RouteGainInputs& in, const PassRamp& ramp) noexcept {
    RouteGainProduct p;
    p.length = ramp.length;
    p.volume = in.volume;
    p.gain = in.gain;
    // Guards the divisions below against an empty ramp.
    const float length = ramp.length > 0 ? float(ramp.length) : 1.0f;
    const float target = in.requested ? in.gainTarget : 0.0f;
    // The limit applies to the whole pass: from gain 0 to target 1 with a maxStep of 0.5 and
    // length 480, the step is 0.5/480 and the ramp ends at 0.5. A route that is not requested
    // ramps towards 0.
    p.step = std::clamp(target - in.gain, -ramp.maxStep, ramp.maxStep) / length;
    p.gateStart = in.gateStart;
    p.gateSlope = (in.gateEnd - in.gateStart) / length;
    p.openStart = 1.0f - in.dipStart;
    p.openStep = ((1.0f - in.dipEnd) - p.openStart) / length;
    return p;
}

float channelGateTarget(bool anySoloed, bool soloed, bool muted) noexcept {
    if (anySoloed) return soloed ? 1.0f : 0.0f;
    return muted ? 0.0f : 1.0f;
}

void armRouteSwitch(RouteSwitchState& s, bool fadeIn) noexcept {
    s.fadeIn = fadeIn ? 1 : 0;
    // A recently heard route starts a fade even without fadeIn: the held sample then decays on top
    // of the new audio at full level. For a quiet route without fadeIn, fadePos goes straight to
    // its end value, so the jump takes effect at once.
    s.fadingOut = s.quiet < 240 ? 1 : 0;
    if (s.fadingOut) {
        s.held[0] = s.last[0];
        s.held[1] = s.last[1];
        s.fadePos = 0;
    } else {
        s.held[0] = s.held[1] = 0.0f;
        s.fadePos = fadeIn ? 0 : kFadeLength;
    }
}

void resetRouteSwitch(RouteSwitchState& s) noexcept { s = RouteSwitchState{}; }

RouteSendResult mixRouteFromInput(RouteSwitchState& state, const RouteSource& source, int64_t readPosition,
                                  int32_t delay, uint32_t take, uint32_t passFrames, uint32_t leadIn,
                                  const RouteGainProduct& gain, const RouteSinks& sinks) noexcept {
    const FrameReader reader{source, readPosition - delay};
    return send(state, reader, take, passFrames, leadIn, false, gain, sinks);
}

RouteSendResult mixRouteTail(RouteSwitchState& state, uint32_t passFrames, uint32_t leadIn,
                             const RouteGainProduct& gain, const RouteSinks& sinks) noexcept {
    static const RouteSource kNoSource{};
    // Static because the reader keeps a reference. Without samples every read fails, and a take of
    // 0 ends the region with the lead-in.
    const FrameReader reader{kNoSource, 0};
    return send(state, reader, 0, passFrames, leadIn, true, gain, sinks);
}

RouteSendResult mixRouteTailIdle(RouteSwitchState& state, uint32_t passFrames, uint32_t leadIn,
                                 const RouteGainProduct& gain, const RouteSinks& sinks) noexcept {
    // With no command waiting, the source already missing and no fade left, a send could add
    // nothing but zeros. The shortcut leaves the sinks untouched and reports 0 produced, so the
    // gain ramp does not advance, while quiet still grows by the pass.
    if (state.command == kSwitchNone && state.sourceMissing && state.fadePos >= kFadeLength) {
        state.last[0] = state.last[1] = 0.0f;
        state.quiet = addSaturating(state.quiet, passFrames);
        return {};
    }
    return mixRouteTail(state, passFrames, leadIn, gain, sinks);
}
