// The route pull plan's state machine and the stand trim's decision, as tables.
#include "engine/core/routes/route_pull_plan.h"

#include <gtest/gtest.h>

namespace route_pull_plan_test {

namespace {

// Checks the arithmetic that decides how much a route takes from its source in a pass, and when a
// standing backlog is trimmed. The sizes come first: the keep a new route waits for, and the
// target a re-planned route is brought to. Each plan then returns the frames to take, skip, pad or
// hold, together with the next state, which the caller must feed into the following pass. The trim
// decision works the same way through a dwell count that it updates in place.
TEST(RoutePullPlan, KeepAndTargetWithTheDefaultBlocks) {
    EXPECT_EQ(pullKeepFrames(480, 480, 480, true, 480), 1200u);
    EXPECT_EQ(pullKeepFrames(480, 480, 480, false, 480), 720u);
    EXPECT_EQ(pullTargetFrames(480, 480, true, 0, 480), 960u) << "where a new route starts";
    EXPECT_EQ(pullTargetFrames(480, 480, true, 480, 480), 1440u);
    EXPECT_EQ(pullTargetFrames(480, 480, true, -5, 480), 960u);
    EXPECT_EQ(pullCushionFrames(256, 480, true, 1024), 1536u) << "one and a half device blocks when longer";
}

TEST(RoutePullPlan, PrimedRouteWaitsForAShortSourceThenTakesOrHolds) {
    for (const bool sourceMoved : {true, false}) {
        SCOPED_TRACE(sourceMoved);
        // The state holds the frames waited, the availability last seen, whether the route is
        // primed, and the mode: 0 for normal running, 1 for a re-plan that is due, 2 for filling
        // toward the target.
        RoutePullState s{0, 0, true, 0};
        for (int pass = 1; pass <= 8; ++pass) {
            // 300 frames cannot cover a pass of 480, so the route takes nothing and waits 480
            // frames more each pass, 3840 after the eighth. Availability going from 0 to 300 in
            // the first pass does not end the wait early.
            const PullPlan p = planRoutePull(s, 300, 480, true, 1200, 0, 0, kStarvedWaitLimitFrames);
            EXPECT_EQ(p.take, 0u) << pass;
            EXPECT_TRUE(p.starvedWait);
            EXPECT_EQ(p.nextWaitFrames, 480u * pass);
            EXPECT_EQ(p.nextSeenAvail, 300u);
            s = {p.nextWaitFrames, p.nextSeenAvail, p.nextPrimed, p.nextMode};
        }
        // With the wait used up, the ninth pass compares availability with the 300 last seen.
        // Growth to 350 shows a source that still delivers, so the route plays what is there; no
        // growth makes it hold the 300 and start over as a new route.
        const uint32_t available = sourceMoved ? 350 : 300;
        const PullPlan p = planRoutePull(s, available, 480, true, 1200, 0, 0, kStarvedWaitLimitFrames);
        if (sourceMoved) {
            EXPECT_EQ(p.take, 350u);
            EXPECT_TRUE(p.nextPrimed);
        } else {
            EXPECT_EQ(p.take, 0u);
            EXPECT_EQ(p.hold, 300u);
            EXPECT_FALSE(p.nextPrimed) << "it un-primes";
        }
    }
}

TEST(RoutePullPlan, TableOfSingleSteps) {
    struct Case {
        const char* what;
        RoutePullState state;
        uint32_t available;
        bool started;
        uint32_t target, tolerance;
        uint32_t take, skip, padFrames, hold;
        bool padded, primed;
        uint8_t mode;
    };
    // The keep is 1200 in each row, so 1199 available still waits while 1200 waited frames let a
    // new route start short. With a target of 1440 and a tolerance of 38, 2000 available skips
    // 560, but 1460 is only 20 over and skips nothing. A fill at 1300 is 140 short, less than a
    // pass, so it takes 340 and pads 140 to end on target. At 700 it is 740 short and keeps
    // waiting.
    const Case cases[] = {
        {"nothing available", {960, 5, true, 1}, 0, true, 1440, 38, 0, 0, 0, 0, false, false, 0},
        {"stream not started", {}, 300, false, 0, 0, 300, 0, 0, 0, false, true, 0},
        {"new route with its keep", {}, 1200, true, 0, 0, 480, 0, 0, 0, false, true, 0},
        {"new route waits", {}, 1199, true, 0, 0, 0, 0, 0, 0, false, false, 0},
        {"new route waited long enough", {1200, 0, false, 0}, 300, true, 0, 0, 300, 0, 0, 0, false, true, 0},
        {"re-plan over target skips", {0, 0, true, 1}, 2000, true, 1440, 38, 480, 560, 0, 0, false, true, 0},
        {"re-plan under target fills", {0, 0, true, 1}, 1000, true, 1440, 38, 40, 0, 0, 0, true, true, 2},
        {"re-plan within tolerance", {0, 0, true, 1}, 1460, true, 1440, 38, 480, 0, 0, 0, false, true, 0},
        {"filling, short by less than a pass", {480, 0, true, 2}, 1300, true, 1440, 38, 340, 0, 140, 0, true, true, 0},
        {"filling, reached with extra", {480, 0, true, 2}, 1500, true, 1440, 38, 480, 60, 0, 0, false, true, 0},
        {"filling, still waiting", {480, 700, true, 2}, 700, true, 1440, 38, 0, 0, 0, 0, true, true, 2},
        {"filling gives up", {1440, 700, true, 2}, 700, true, 1440, 38, 0, 0, 0, 700, true, false, 0},
        {"filling, source moved", {1440, 600, true, 2}, 700, true, 1440, 38, 480, 0, 0, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fill that has waited 1440 frames ends either way: it gives up if availability is still
        // the 700 last seen, and plays on if it grew from 600.
        const PullPlan p = planRoutePull(c.state, c.available, 480, c.started, 1200, c.target, c.tolerance,
                                         kStarvedWaitLimitFrames);
        EXPECT_EQ(p.take, c.take);
        EXPECT_EQ(p.skip, c.skip);
        EXPECT_EQ(p.padFrames, c.padFrames);
        EXPECT_EQ(p.hold, c.hold);
        EXPECT_EQ(p.padded, c.padded);
        EXPECT_EQ(p.nextPrimed, c.primed);
        EXPECT_EQ(p.nextMode, c.mode);
    }
}

TEST(RoutePullPlan, ReplanUnderTargetWaitsOutTheRestOfThePass) {
    const PullPlan p = planRoutePull({0, 0, true, 1}, 1000, 480, true, 1200, 1440, 38, kStarvedWaitLimitFrames);
    EXPECT_EQ(p.take, 40u) << "k = min(ceil(440 / 480) x 480 - 440, 1000)";
    // The 440 frames of the pass that were not taken count as waited, and the availability kept is
    // what remains after the take, 1000 - 40, so the next pass compares against the true rest.
    EXPECT_EQ(p.nextWaitFrames, 440u);
    EXPECT_EQ(p.nextSeenAvail, 960u);
}

TEST(StandTrim, DecisionTable) {
    struct Case {
        const char* what;
        uint32_t dwell;
        uint32_t threshold;
        bool eligible;
        uint32_t fill, older, frames, block;
        uint32_t trim;
        StandTrimReason reason;
        uint32_t dwellAfter;
    };
    // The dwell grows by the pass's frames while the stream is eligible and the older part holds
    // at least a block, even with the fill within the threshold; otherwise it returns to 0. At
    // 47900 + 128 = 48028 it passes a second at 48 kHz, and the trim is the excess, 700 - 600 =
    // 100. An older part of two blocks, 256, is trimmed without any dwell, but 190 is not, since
    // the cap is never below 192. A threshold of 0 turns off both kinds of trim.
    const Case cases[] = {
        {"not eligible", 500, 600, false, 900, 100, 128, 128, 0, kNoTrim, 0},
        {"older below a block", 500, 600, true, 900, 100, 128, 128, 0, kNoTrim, 0},
        {"within the threshold", 500, 600, true, 600, 130, 128, 128, 0, kNoTrim, 628},
        {"beyond, not long enough", 500, 600, true, 700, 130, 128, 128, 0, kNoTrim, 628},
        {"beyond for a second", 47900, 600, true, 700, 130, 128, 128, 100, kTrimDwell, 0},
        {"two blocks deep at once", 0, 600, true, 900, 256, 128, 128, 256, kTrimCap, 0},
        {"cap is at least 192 frames", 0, 100, true, 900, 190, 128, 64, 0, kNoTrim, 128},
        {"no threshold", 60000, 0, true, 900, 300, 128, 128, 0, kNoTrim, 60128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the decision writes the new dwell back through its argument.
        uint32_t dwell = c.dwell;
        const StandTrim t = standTrimDecision(dwell, c.threshold, c.eligible, c.fill, c.older, c.frames, c.block);
        EXPECT_EQ(t.frames, c.trim);
        EXPECT_EQ(t.reason, c.reason);
        EXPECT_EQ(dwell, c.dwellAfter);
    }
}

}  // namespace

}  // namespace route_pull_plan_test
