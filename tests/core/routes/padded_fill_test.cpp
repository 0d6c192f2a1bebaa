// A route whose input was replaced fills toward its target backlog and ends
// the fill with a planned pad of silence: in a running engine, the pad is no
// zero fill, so the levels, the route line and the drop watch report no drop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_counters.h"
#include "tests/core/engine_streams_fixture.h"

namespace padded_fill_test {

namespace {

constexpr uint32_t kSpeakers = 0;
constexpr int64_t kShortPassTicks = 75 * kTicksPerMs / 10;  // 360 frames

class PaddedFill : public EngineStreams {
protected:
    // A pass shorter than the mic's period: the fill's last step falls short
    // of the target by part of a pass, which the plan pads with silence.
    void shortPass() {
        TestClock::advance(kShortPassTicks);
        runMixPass(engine->mixRecords(), context, true);
    }
    uint64_t zeroFills() const { return routeCounterTotal(engine->routeCounters(), kRouteZeroFills); }
    uint64_t joinSilence() const {
        return engine->published.health.routes.at(0, kSpeakers).read(kRouteClockJoinSilenceFrames);
    }
};

TEST_F(PaddedFill, AFillThatEndsInAPlannedPadCountsNoZeroFill) {
    clock.emplace();
    startDrivenEngine();
    engine->setOutputDevice(kSpeakers, kSpeaker);
    bindMic(0, kFastMic);
    ASSERT_TRUE(adoptOnStillClock([&] { return offeredInput(0) && offeredOutput(kSpeakers); }));
    engine->setRoute(0, kSpeakers, true);
    for (int i = 0; i < 30; ++i) runPass();
    const RouteState& route = engine->mix.routeState.at(0, kSpeakers);
    ASSERT_EQ(zeroFills(), 0u) << "the tone plays without a gap";

    // Another mic on the channel: the route waits for its target backlog.
    const StreamState* replaced = engine->mix.channelInputs[0].stream;
    bindMic(0, kOldMic);
    ASSERT_TRUE(passUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return engine->mix.channelInputs[0].stream && engine->mix.channelInputs[0].stream != replaced;
    }));
    ASSERT_NE(route.pull.mode, 0) << "the route re-plans against its target";
    uint64_t lastPad = 0;
    for (int pass = 0; pass < 20 && route.pull.mode != 0; ++pass) {
        const uint64_t before = joinSilence();
        shortPass();
        lastPad = joinSilence() - before;
    }
    ASSERT_EQ(route.pull.mode, 0) << "the fill reached its target";
    ASSERT_GT(lastPad, 0u);
    ASSERT_LT(lastPad, 360u) << "the fill ended with a pad, not a whole pass of waiting";

    for (int i = 0; i < 10; ++i) runPass();
    EXPECT_EQ(zeroFills(), 0u) << "the plan's own silence was reported as a drop";
}

}  // namespace

}  // namespace padded_fill_test
