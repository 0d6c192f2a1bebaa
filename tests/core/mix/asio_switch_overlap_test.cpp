// A pass that begins while the switch the previous pass saw entering is still
// running is counted, where the health readers see it, only while the
// previous pass's counts belong to the master's current buffers.
#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"
#include "engine/core/mix/asio_clock.h"
#include "tests/core/engine_sim_fixture.h"

namespace asio_switch_overlap_test {

namespace {

using AsioSwitchOverlap = EngineSimTest;

TEST_F(AsioSwitchOverlap, CountsPassesBegunBeforeTheLastSeenSwitchCompleted) {
    auto engine = newEngine();
    AsioEngine& host = engine->asio.host;
    AsioTickTracker& tracker = engine->mix.mixClock.asio.tracker;
    ClockMasterView view{};
    view.blockFrames = 128;
    view.ringGeneration = 3;
    struct Case {
        const char* name;
        uint64_t done;
        bool valid;
        uint32_t generation;
        uint64_t counted;
    } cases[] = {
        {"the seen switch still runs", 9, true, 3, 1},
        {"the seen switch completed", 10, true, 3, 0},
        {"no earlier ASIO pass", 9, false, 3, 0},
        {"the master's buffers changed since", 9, true, 2, 0},
    };
    for (const Case& c : cases) {
        const uint64_t before = engine->published.health.asio.switchOverlaps.read();
        host.callbacksEntered.store(10);
        host.callbacksDone.store(c.done);
        host.lastSignalledCallback.store(11);  // a switch waits: the pass does not
        tracker = AsioTickTracker{10, 10, c.generation, c.valid};
        TickWake wake;
        int32_t frames = 128;
        EXPECT_FALSE(waitAsioTick(engine->mixRecords(), view, wake, frames, false)) << c.name;
        EXPECT_EQ(engine->published.health.asio.switchOverlaps.read() - before, c.counted) << c.name;
    }
}

}  // namespace

}  // namespace asio_switch_overlap_test
