#include "engine/devices/ring_plan.h"

#include <gtest/gtest.h>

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

}  // namespace
