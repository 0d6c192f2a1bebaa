// The speakers' carry across two late mix ticks in a row, on the manual
// counter: the first late pass mixes more than the drained device buffer
// takes and carries the rest; the second finds those frames mixed before a
// gap it could not mix either, so it drops them (counted) rather than play
// them late in front of the fresh audio.
#include <gtest/gtest.h>

#include "engine/core/meters/published_state.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/impulse_timing.h"

namespace render_carry_skip_test {

namespace {

class RenderCarrySkip : public EngineSimTest {};

TEST_F(RenderCarrySkip, TheFramesASkipFindsCarriedAreDroppedAndCountedOnce) {
    ManualClock clock;
    SimEngine engine = newEngine();
    ASSERT_TRUE(impulse_timing::startMicToBusAndSpeakers(*engine, tick));
    for (int i = 0; i < 50; ++i) tick();
    const OutputCounterBlock& speakers = engine->published.health.outputs[0];
    ASSERT_EQ(speakers.read(kOutResyncDropFrames), 0u);

    ASSERT_TRUE(latePass(*engine, 60));
    // The mix thread waits for its next tick: its records hold still.
    const uint32_t carried = engine->mix.outputStreams[0]->output.queuedFrames;
    ASSERT_GT(carried, 0u) << "a 1440-frame pass fits the speakers' buffer";
    EXPECT_EQ(speakers.read(kOutResyncDropFrames), 0u);

    ASSERT_TRUE(latePass(*engine, 60));
    EXPECT_EQ(speakers.read(kOutResyncDropFrames), carried);
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_EQ(speakers.read(kOutResyncDropFrames), carried);
    stopOnManualClock(*engine);
}

}  // namespace

}  // namespace render_carry_skip_test
