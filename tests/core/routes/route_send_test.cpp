// A route's send over single passes: the gain ramps of route on/off, mute and
// solo, and the switch stage that hides jumps and dropouts of the source.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/routes/route_send.h"

namespace route_send_test {

namespace {

// Sends constant levels through a route, so any departure from the level in the output is a ramp
// or fade made by the route itself. Each test keeps one switch state across its passes, because
// the stage remembers the last output and whether it ended silent, while each pass usually gets a
// new zeroed output. Jumps and resets are requested by setting the command and audible fields
// before the send. Fades last 240 samples, and a gain or gate change moves by at most 1/240 per
// sample.
std::vector<float> constantStereo(float value, uint32_t frames) { return std::vector<float>(2 * frames, value); }

// Interleaved stereo buffers for one pass. The sinks point into the vectors, so the object has to
// outlive the send that uses them.
struct Output {
    explicit Output(uint32_t frames) : mix(2 * frames, 0.0f), tap(2 * frames, 0.0f) {}
    RouteSinks sinks() { return {mix.data(), tap.data(), nullptr}; }
    std::vector<float> mix, tap;
};

// The gain already stands at its target, so it stays flat at 1 and leaves only the switch stage to
// shape the output.
RouteGainProduct unity(uint32_t passFrames) {
    RouteGainInputs in;
    in.gain = 1.0f;
    in.requested = true;
    return routeGainForPass(in, passRamp(passFrames));
}

// Sends one pass from a constant stereo source of `value`.
RouteSendResult sendConstant(RouteSwitchState& s, float value, uint32_t available, uint32_t passFrames, Output& out,
                             const RouteGainProduct& gain) {
    // The source buffer lives for this one call. With fewer frames available than the pass needs,
    // the source runs dry partway through, and a later fade can rely only on what the state kept.
    const auto buffer = constantStereo(value, available);
    const RouteSource source{buffer.data(), 2, available};
    return mixRouteFromInput(s, source, 0, 0, passFrames, passFrames, 0, gain, out.sinks());
}

// Counts frames by looking at the left side only, so 240 means 240 frames and not 240 floats.
uint32_t samplesDifferingFrom(const std::vector<float>& mix, float value) {
    uint32_t n = 0;
    for (size_t i = 0; i < mix.size(); i += 2)
        if (std::fabs(mix[i] - value) > 1e-6f) ++n;
    return n;
}

// Sees steps within one buffer only; a jump between the end of one pass and the start of the next
// needs its own check on the first sample.
float largestStep(const std::vector<float>& mix) {
    float step = 0.0f;
    for (size_t i = 2; i < mix.size(); i += 2) step = std::max(step, std::fabs(mix[i] - mix[i - 2]));
    return step;
}

TEST(RouteSend, ReadJumpWhileLoudCrossfadesOverExactly240Samples) {
    RouteSwitchState s;
    Output first(480);
    sendConstant(s, 0.5f, 480, 480, first, unity(480));
    EXPECT_EQ(samplesDifferingFrom(first.mix, 0.5f), 0u) << "a steady source plays untouched";

    s.command = 1;  // the read position jumped to audio of the opposite sign
    s.audible = 1;
    Output second(480);
    // The fade starts at the old 0.5, crosses 0 at sample 120 and is still 1/240 away from -0.5 at
    // sample 239, so exactly 240 samples differ. The whole change of 1.0 spread over 240 samples
    // bounds the step at 1/240.
    const auto result = sendConstant(s, -0.5f, 480, 480, second, unity(480));
    EXPECT_EQ(result.produced, 480u);
    EXPECT_EQ(samplesDifferingFrom(second.mix, -0.5f), 240u);
    for (uint32_t i = 0; i < 240; ++i) {
        const float p = float(i) / 240.0f;
        EXPECT_NEAR(second.mix[2 * i], (1.0f - p) * 0.5f + p * -0.5f, 1e-6f) << i;
    }
    EXPECT_LE(largestStep(second.mix), 1.0f / 240.0f + 1e-6f) << "the output never steps";
    // Both sinks began at zero, so what was added to the mix equals what the tap received.
    EXPECT_EQ(second.tap, second.mix);
}

TEST(RouteSend, JumpAfterLongQuietIsImmediateOrAPlainFadeIn) {
    for (const bool fadeIn : {false, true}) {
        SCOPED_TRACE(fadeIn);
        RouteSwitchState s;
        Output quiet(480);
        // After 480 samples this quiet there is nothing worth fading out, so the jump needs no
        // crossfade. The audible flag then decides whether the new sound starts at full level or
        // rises from 0, reaching half of 0.5 at sample 120.
        sendConstant(s, 0.0005f, 480, 480, quiet, unity(480));  // 240+ samples under 0.001
        s.command = 1;
        s.audible = fadeIn ? 1 : 0;
        Output loud(480);
        sendConstant(s, 0.5f, 480, 480, loud, unity(480));
        if (fadeIn) {
            EXPECT_EQ(loud.mix[0], 0.0f);
            EXPECT_NEAR(loud.mix[2 * 120], 0.25f, 1e-6f);
            EXPECT_EQ(samplesDifferingFrom(loud.mix, 0.5f), 240u);
        } else {
            EXPECT_EQ(samplesDifferingFrom(loud.mix, 0.5f), 0u);
        }
    }
}

TEST(RouteSend, SourceRunningDryFadesOutAndFadesBackInOnReturn) {
    RouteSwitchState s;
    Output dry(600);
    // Frames 0 to 299 play as they are. From 300 the last level fades out: half of it at 420,
    // 1/240 of it at 539, and silence from 540 on.
    const auto result = sendConstant(s, 0.5f, 300, 600, dry, unity(600));
    EXPECT_EQ(result.produced, 600u) << "the missing part of the take still plays, as a fade-out then silence";
    EXPECT_EQ(result.neededWithoutAudio, 300u);
    EXPECT_NEAR(dry.mix[2 * 300], 0.5f, 1e-6f);
    EXPECT_NEAR(dry.mix[2 * 420], 0.25f, 1e-6f);
    EXPECT_NEAR(dry.mix[2 * 539], 0.5f / 240.0f, 1e-6f);
    EXPECT_EQ(samplesDifferingFrom(std::vector<float>(dry.mix.begin() + 2 * 540, dry.mix.end()), 0.0f), 0u);
    EXPECT_LE(largestStep(dry.mix), 0.5f / 240.0f + 1e-6f);

    Output back(480);
    // No command is set here: the state remembers that the last pass ended in silence, and that
    // alone causes the fade-in.
    sendConstant(s, 0.5f, 480, 480, back, unity(480));
    EXPECT_EQ(back.mix[0], 0.0f) << "the return fades in";
    EXPECT_EQ(samplesDifferingFrom(back.mix, 0.5f), 240u);
    EXPECT_LE(largestStep(back.mix), 0.5f / 240.0f + 1e-6f);
}

TEST(RouteSend, TailOfALostStreamFadesOutThenGoesIdle) {
    RouteSwitchState s;
    Output loud(480);
    sendConstant(s, 0.5f, 480, 480, loud, unity(480));
    Output tail(480);
    // With no source left, the tail starts from the remembered 0.5, so there is no step at the
    // pass border. It reports only the 240 samples it played, and a second call finds nothing left
    // and reports 0.
    EXPECT_EQ(mixRouteTailIdle(s, 480, 0, unity(480), tail.sinks()).produced, 240u);
    EXPECT_NEAR(tail.mix[0], 0.5f, 1e-6f);
    EXPECT_EQ(tail.mix[2 * 240], 0.0f);
    Output idle(480);
    EXPECT_EQ(mixRouteTailIdle(s, 480, 0, unity(480), idle.sinks()).produced, 0u);
    EXPECT_EQ(samplesDifferingFrom(idle.mix, 0.0f), 0u);
}

TEST(RouteSend, ResetCommandStartsSilentAndFadesTheSourceIn) {
    RouteSwitchState s;
    Output loud(480);
    sendConstant(s, 0.5f, 480, 480, loud, unity(480));
    // Unlike command 1, command 2 drops the remembered level: the same loud source starts again
    // from 0 instead of crossfading from 0.5.
    s.command = 2;
    s.audible = 1;
    Output after(480);
    sendConstant(s, 0.5f, 480, 480, after, unity(480));
    EXPECT_EQ(after.mix[0], 0.0f);
    EXPECT_EQ(samplesDifferingFrom(after.mix, 0.5f), 240u);
}

// Route on from gain 0: the gain climbs by 1/240 per sample over the first
// min(pass, 240) samples of each pass, and only over samples the route played.
TEST(RouteSend, RouteGainRampsAt1Over240PerSample) {
    struct Case {
        uint32_t passFrames;
        float target;
        int passesToTarget;
    };
    // A pass of 480 can climb by 240/240 = 1, so a target of 2 takes two passes. A pass of 100
    // climbs by 100/240, about 0.417, reaching 0.417, 0.833 and then 1 in the third.
    for (const Case c : {Case{480, 1.0f, 1}, Case{480, 2.0f, 2}, Case{100, 1.0f, 3}}) {
        SCOPED_TRACE(testing::Message() << c.passFrames << " frames to " << c.target);
        RouteSwitchState s;
        RouteGainInputs in;
        in.gain = 0.0f;
        in.gainTarget = c.target;
        in.requested = true;
        const PassRamp ramp = passRamp(c.passFrames);
        for (int pass = 1; pass <= c.passesToTarget; ++pass) {
            const RouteGainProduct g = routeGainForPass(in, ramp);
            Output out(c.passFrames);
            // The last pass may have less than a full step to go, as with 0.167 left of 0.417. Its
            // slope is then not 1/240, so the slope is checked only when a whole step remains.
            const bool wholeStepLeft = c.target - in.gain >= ramp.maxStep;
            // With a source of 1.0, each output sample is the gain itself.
            const auto result = sendConstant(s, 1.0f, c.passFrames, c.passFrames, out, g);
            for (uint32_t i = 1; wholeStepLeft && i < std::min(c.passFrames, 240u); ++i)
                EXPECT_NEAR(out.mix[2 * i] - out.mix[2 * i - 2], 1.0f / 240.0f, 1e-5f) << i;
            // The gain is carried on from the samples actually played, so a pass that produced
            // nothing would leave it where it was.
            in.gain = g.gainAfter(result.produced);
            if (pass < c.passesToTarget) {
                EXPECT_LT(in.gain, c.target);
            }
        }
        EXPECT_NEAR(in.gain, c.target, 1e-5f);
    }
    RouteGainInputs off;
    off.gain = 1.0f;
    off.requested = false;  // set_route off ramps toward 0
    EXPECT_NEAR(routeGainForPass(off, passRamp(480)).gainAfter(480), 0.0f, 1e-6f);
}

TEST(RouteSend, SoloOverridesMuteAndGatesTheOthers) {
    struct Case {
        bool anySoloed, soloed, muted;
        float target;
    };
    // With a solo active only the channel's own solo counts, so a muted but soloed channel plays;
    // without one, mute decides.
    for (const Case c : {Case{false, false, false, 1.0f}, Case{false, false, true, 0.0f},
                         Case{true, false, false, 0.0f}, Case{true, true, true, 1.0f}, Case{true, true, false, 1.0f}})
        EXPECT_EQ(channelGateTarget(c.anySoloed, c.soloed, c.muted), c.target)
            << c.anySoloed << c.soloed << c.muted;

    // Another channel soloed: this one fades from 1 to 0 over exactly 240 samples.
    RouteGainInputs in;
    in.gain = 1.0f;
    in.requested = true;
    in.gateStart = 1.0f;
    const PassRamp ramp = passRamp(480);
    // The gate may move by one pass's step, which for 480 frames is a full 1, so it reaches 0
    // within this pass. Half way, at sample 120, the 0.5 source is at 0.25.
    in.gateEnd = stepToward(1.0f, channelGateTarget(true, false, false), ramp);
    RouteSwitchState s;
    Output out(480);
    sendConstant(s, 0.5f, 480, 480, out, routeGainForPass(in, ramp));
    EXPECT_EQ(samplesDifferingFrom(out.mix, 0.0f), 240u);
    EXPECT_NEAR(out.mix[2 * 120], 0.25f, 1e-6f);
}

TEST(RouteSend, MonoSourceFeedsBothSidesAndLeadInIsSilence) {
    RouteSwitchState s;
    const std::vector<float> mono(480, 0.25f);
    const RouteSource source{mono.data(), 1, 480};
    Output mixOnly(480);
    // A nonzero start shows that the send adds: the last frame becomes 0.1 + 0.25 on both sides,
    // while the lead-in leaves 0.1 untouched.
    mixOnly.mix.assign(960, 0.1f);
    // A lead-in of 100 frames and a take of 380 make up the pass of 480, and the silent part
    // counts as produced.
    const auto result = mixRouteFromInput(s, source, 0, 0, 380, 480, 100, unity(480), mixOnly.sinks());
    EXPECT_EQ(result.produced, 480u);
    EXPECT_NEAR(mixOnly.mix[0], 0.1f, 1e-6f);
    EXPECT_NEAR(mixOnly.mix[2 * 479], 0.35f, 1e-6f);
    EXPECT_NEAR(mixOnly.mix[2 * 479 + 1], 0.35f, 1e-6f) << "the mix is added to";
}

TEST(RouteSend, SendsAllocateNothing) {
    const auto buffer = constantStereo(0.5f, 1440);
    const RouteSource source{buffer.data(), 2, 1440};
    Output out(1440);
    RouteSwitchState s;
    AllocAuditTarget audit;
    {
        // The buffers are made before the scope opens, since their own allocations would be
        // counted.
        AllocAuditScope scope(&audit);
        for (int pass = 0; pass < 100; ++pass) {
            // Forces a jump on every seventh pass so that the crossfade runs under the audit too,
            // not only steady playing and the tail.
            if (pass % 7 == 0) {
                s.command = 1;
                s.audible = 1;
            }
            mixRouteFromInput(s, source, pass % 3 == 0 ? 1000 : 0, 0, 480, 480, 0, unity(480), out.sinks());
            mixRouteTailIdle(s, 480, 0, unity(480), out.sinks());
        }
    }
    EXPECT_EQ(audit.events.load(), 0u);
}

}  // namespace

}  // namespace route_send_test
