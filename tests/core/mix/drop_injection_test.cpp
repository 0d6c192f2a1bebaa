// Drops a test injects reach the drop watch's snapshot through the mix
// thread's own counters, and counting them allocates nothing.
#include <gtest/gtest.h>

#include "engine/base/alloc_audit.h"
#include "engine/core/mix/mix_thread.h"
#include "tests/core/mix_passes_on_test_thread.h"
#include "tests/core/engine_sim_fixture.h"

namespace {

class DropInjectionTest : public EngineSimTest {};

TEST_F(DropInjectionTest, InjectedDropsAreCountedAtTheNextPassWithoutAllocating) {
    auto e = newEngine();
    e->prepare(false);
    MixThreadContext context;
    setUpMixThreadOnTestThread(e->mixRecords(), context);
    // The first passes run before the snapshot and the audit, so work done only at the beginning
    // affects neither.
    for (int i = 0; i < 3; ++i) runMixPass(e->mixRecords(), context, false);
    DropWatchSnapshot before;
    e->snapshotDropCounters(before);

    AllocAuditTarget audit;
    e->mix.passAudit = &audit;
    // Injections for the same channel and output add up, 3 + 1 = 4, and wait until a pass takes
    // them.
    e->injectZeroFills(2, 1, 3);
    e->injectZeroFills(2, 1, 1);
    e->injectZeroFills(6, 11, 2);
    e->injectZeroFills(7, 0, 9);  // no such channel: ignored
    e->injectMixStalls(1);
    // Two passes follow, but the single stall is counted once, so an injected drop is used up by
    // the pass that takes it.
    runMixPass(e->mixRecords(), context, false);
    runMixPass(e->mixRecords(), context, false);
    // The audit is a local object, so the engine lets go of it before the test does anything else.
    e->mix.passAudit = nullptr;
    EXPECT_EQ(audit.events.load(), 0u);

    DropWatchSnapshot after;
    e->snapshotDropCounters(after);
    EXPECT_EQ(after.zeroFills.at(2, 1) - before.zeroFills.at(2, 1), 4u);
    EXPECT_EQ(after.zeroFills.at(6, 11) - before.zeroFills.at(6, 11), 2u);
    // The neighbouring output must not move, which shows the drops were booked to the exact route.
    EXPECT_EQ(after.zeroFills.at(2, 2), before.zeroFills.at(2, 2));
    EXPECT_EQ(after.mixStalls - before.mixStalls, 1u);
    EXPECT_EQ(after.mixPasses - before.mixPasses, 2u);
    EXPECT_EQ(after.streamMarker, kDropNoStreamInfo) << "hardware output states are not published";
    tearDownMixThread(e->mixRecords(), context);
}

}  // namespace
