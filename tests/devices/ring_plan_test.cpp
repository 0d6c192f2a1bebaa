#include "engine/devices/ring_plan.h"

#include <gtest/gtest.h>

namespace ring_plan_test {

namespace {

struct PlanCase {
    uint8_t mode;
    uint32_t period, buffer, pass;
    RingPlan expected;
};

TEST(RingPlan, TableOfModes) {
    const PlanCase cases[] = {
        {kPlanDrainedCapture, 480, 0, 480, {4096, 0, 0}},
        {kPlanDrainedCapture, 144, 0, 480, {4096, 0, 0}},
        {kPlanDrainedCapture, 480, 0, 2048, {8192, 0, 0}},
        {kPlanDrainedCapture, 480, 0, 64, {4096, 0, 0}},  // pass raised to 480 first
        {kPlanInlineCapture, 480, 1056, 480, {0, 0, 0}},
        {kPlanInlineCapture, 480, 900, 480, {0, 960, 0}},
        {kPlanLoopback, 0, 100, 480, {0, 481, 0}},  // a zero period still counts one frame
        {kPlanSharedRender, 0, 873, 480, {0, 0, 1440}},
        {kPlanSharedRender, 0, 872, 480, {0, 873, 1440}},
        {kPlanSharedRender, 0, 0, 2048, {0, 3724, 2048}},
        {kPlanNone, 480, 100, 480, {0, 0, 0}},
        {9, 480, 100, 480, {0, 0, 0}},
    };
    for (const PlanCase& c : cases) {
        const RingPlan plan = planRing(c.mode, c.period, c.buffer, c.pass);
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " T " << c.period << " B " << c.buffer
                                        << " P " << c.pass);
        EXPECT_EQ(plan.ringFrames, c.expected.ringFrames);
        EXPECT_EQ(plan.minBufferFrames, c.expected.minBufferFrames);
        EXPECT_EQ(plan.fillFrames, c.expected.fillFrames);
    }
}

TEST(RingPlan, CombineBufferFrames) {
    struct Case {
        int32_t base, floor;
        uint32_t frames;
        bool whole;
        uint32_t expected;
    };
    const Case cases[] = {
        {480, 480, 1440, false, 960},
        {480, 480, 1440, true, 1440},
        {0, 0, 0, false, 1},
        {480, 480, 480, false, 480},   // no excess at the floor
        {480, 480, 481, false, 480},   // a one-frame excess halves to nothing
        {-5, -5, 3, true, 3},          // base and floor count as at least 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(combineBufferFrames(c.base, c.floor, c.frames, c.whole), c.expected)
            << c.base << " " << c.floor << " " << c.frames << " " << c.whole;
    }
}

// A new pass size reopens a stream only when its plan would change; a
// loopback's buffer only when it must grow or its staging (never below 2400
// frames) changes.
TEST(RingPlan, PlanOutdatedByANewPassSize) {
    struct Case {
        uint8_t mode;
        uint32_t period, buffer, plannedPass, pass;
        bool outdated;
    };
    const Case cases[] = {
        {kPlanNone, 0, 0, 480, 2048, false},
        {kPlanDrainedCapture, 480, 0, 480, 480, false},
        {kPlanDrainedCapture, 480, 0, 480, 512, false},    // still a 4096-frame ring
        {kPlanDrainedCapture, 480, 0, 480, 2048, true},    // 8192
        {kPlanInlineCapture, 480, 900, 480, 512, true},    // the resize grows 960 -> 992
        {kPlanInlineCapture, 480, 1056, 480, 512, false},  // no resize at either size
        {kPlanLoopback, 480, 1056, 480, 512, false},       // 1056 at both, staging 2400
        {kPlanLoopback, 480, 1056, 480, 1024, true},       // must grow to 1504
        {kPlanLoopback, 480, 1056, 1024, 480, false},      // 1504 was enough and staging stays 2400
        {kPlanLoopback, 480, 3000, 480, 2048, false},      // 3000 suffices at both
        {kPlanLoopback, 480, 2600, 480, 2400, true},       // 2880 > 2600
        {kPlanLoopback, 480, 900, 2048, 1024, true},       // 2528 -> 1504: the staging shrinks to 2400
        {kPlanSharedRender, 480, 873, 480, 512, true},     // q 873 -> 931
        // An exclusive stream's buffer never needs to grow; only its pass capacity past 1440 frames does.
        {kPlanSharedRender, 480, 0xFFFFFFFFu, 480, 1440, false},
        {kPlanSharedRender, 480, 0xFFFFFFFFu, 480, 2048, true},
        {kPlanSharedRender, 480, 0xFFFFFFFFu, 2048, 480, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " B " << c.buffer << " P " << c.plannedPass
                                        << " -> " << c.pass);
        EXPECT_EQ(ringPlanOutdated(StreamPlan{c.mode, c.period, c.buffer, c.plannedPass}, c.pass), c.outdated);
    }
}

}  // namespace

}  // namespace ring_plan_test
