// Routes re-plan against their target when the blocks that size it change:
// only primed routes of a stream whose pulls have started, to an output that
// plays, and only when the cushion moved or the pass block outgrew the period.
#include "engine/core/routes/route_replan.h"

#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"

namespace route_replan_test {

namespace {

// Calls the re-plan directly on a prepared engine whose mix state is filled in by hand, without
// running a pass. One stream feeds channel 0, which is routed to a bus and to an output that plays
// nothing, so each call shows both a route that may change and one that must not. A re-plan only
// marks the route: mode 1 with its wait and last seen availability cleared, leaving it primed for
// its next pull to act on.
constexpr uint32_t kBus0 = 6;
constexpr uint32_t kSpeakers = 0;  // no render stream is bound: it plays nothing

class RouteReplan : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
        e->prepare(true);
        ASSERT_NE(e->mix.controlHandle, nullptr);
        // The period sets the floor of the cushion at 2 x 480 = 960 frames, which the block sizes
        // in the tests are chosen around.
        stream.mix.pacing.setpointPeriodFrames = 480;
        stream.mix.openPending(2, 4800);
        e->mix.channelInputs[0].stream = &stream;
        for (uint32_t o : {kBus0, kSpeakers}) {
            e->mix.routeEnabled.at(0, o) = 1;
            e->mix.routeState.at(0, o).live = 1;
            // The wait of 960 and the seen 700 are there to be cleared: without them a re-plan
            // that forgot to reset the fields would go unnoticed.
            e->mix.routeState.at(0, o).pull = RoutePullState{960, 700, true, 0};
        }
    }
    void TearDown() override {
        // The stream belongs to the fixture and, declared after the engine, would be destroyed
        // before it. The engine is therefore detached from it and reset here, while the stream
        // still exists.
        e->mix.channelInputs[0].stream = nullptr;
        e.reset();
        EngineSimTest::TearDown();
    }
    const RoutePullState& pull(uint32_t o) const { return e->mix.routeState.at(0, o).pull; }

    SimEngine e;
    StreamState stream;
};

// The cushion is the larger of two periods and one and a half device blocks. For 1024 that is 1536
// against 960, so the target moves; for 128 it is 192, so 960 stays. The move counts in both
// directions, as 700 to 600 shows. A pass block of 512 exceeds the period and re-plans by itself,
// but only when the block is reported as changed: 1024 without that does nothing.
TEST_F(RouteReplan, ABlockChangeRePlansOnlyWhenTheTargetMoves) {
    const struct {
        uint32_t oldDevice, newDevice;
        bool blockChanged;
        uint32_t passBlock;
        bool replanned;
        const char* why;
    } cases[] = {
        {480, 1024, false, 480, true, "the cushion grows from 960 to 1536"},
        {480, 128, true, 128, false, "the cushion stays two periods and the block is shorter than the period"},
        {480, 480, true, 512, true, "a pass block longer than the period"},
        {480, 480, false, 1024, false, "nothing changed"},
        {700, 600, false, 480, true, "one and a half blocks beyond two periods: 1050, then 960"},
    };
    for (const auto& c : cases) {
        // Both routes start afresh in each case, or a mode 1 left by one row would pass for the
        // result of the next.
        for (uint32_t o : {kBus0, kSpeakers}) e->mix.routeState.at(0, o).pull = RoutePullState{960, 700, true, 0};
        replanRoutesOnBlockChange(e->mix, c.oldDevice, c.newDevice, c.blockChanged, c.passBlock);
        if (c.replanned) {
            EXPECT_EQ(pull(kBus0).mode, 1) << c.why;
            EXPECT_EQ(pull(kBus0).waitFrames, 0u) << c.why;
            EXPECT_EQ(pull(kBus0).seenAvail, 0u) << c.why;
            EXPECT_TRUE(pull(kBus0).primed) << c.why;
        } else {
            EXPECT_EQ(pull(kBus0).mode, 0) << c.why;
            EXPECT_EQ(pull(kBus0).waitFrames, 960u) << c.why;
        }
        EXPECT_EQ(pull(kSpeakers).mode, 0) << c.why << ": an output that plays nothing is left alone";
    }
}

TEST_F(RouteReplan, RoutesThatHaveNotStartedOrAStreamWhosePullsNeverStartAreLeftAlone) {
    RouteState& route = e->mix.routeState.at(0, kBus0);
    route.pull = RoutePullState{480, 0, false, 0};
    // 480 to 1024 re-plans a primed route in the table above, so here the missing priming alone
    // holds it back.
    replanRoutesOnBlockChange(e->mix, 480, 1024, true, 1024);
    EXPECT_EQ(route.pull.mode, 0) << "a route still waiting for its first fill";

    route.pull = RoutePullState{0, 0, true, 0};
    // The route is still live and primed; switching it off is enough to exclude it.
    e->mix.routeEnabled.at(0, kBus0) = 0;
    replanRoutesOnBlockChange(e->mix, 480, 1024, true, 1024);
    EXPECT_EQ(route.pull.mode, 0) << "a route fading out after set_route off";

    e->mix.routeEnabled.at(0, kBus0) = 1;
    stream.mix.pacing.asio = true;
    replanRoutesOnBlockChange(e->mix, 64, 128, true, 128);
    EXPECT_EQ(route.pull.mode, 0) << "an ASIO input pair takes each block as it comes";

    stream.mix.pacing.asio = false;
    // The period comes from the channel's stream, so a channel without one has to be passed over
    // before its pacing is read.
    e->mix.channelInputs[0].stream = nullptr;
    replanRoutesOnBlockChange(e->mix, 480, 1024, true, 1024);
    EXPECT_EQ(route.pull.mode, 0) << "a channel without a stream";
}

}  // namespace

}  // namespace route_replan_test
