// A route's wait for a short source is counted on the route and sorted on its
// channel by what the source did in that pass.
#include "engine/core/routes/route_resync_count.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/core/meters/health_counters.h"

namespace route_resync_count_test {

namespace {

// Feeds the counter single waits and checks that each adds one to its own route and one to exactly
// one of three channel counts. A block that was ready is tested first and wins even if nothing
// arrived in the pass; after that, growth of the pending count since the pass start decides
// between silent and delivering.
TEST(RouteResyncCount, SortsEachWaitByWhatTheSourceDid) {
    struct Case {
        const char* what;
        uint32_t available, frames, block, pending, atPassStart;
        uint64_t blockReady, silent, delivering;
    } cases[] = {
        {"a block was there in a pass longer than it", 300, 512, 256, 900, 900, 1, 0, 0},
        {"the source delivered nothing", 300, 480, 480, 900, 900, 0, 1, 0},
        {"the source delivered some frames", 300, 480, 480, 960, 900, 0, 0, 1},
        {"a pending count below the pass start is nothing delivered", 300, 480, 480, 100, 900, 0, 1, 0},
        {"a block of 0 is taken as 1", 0, 480, 0, 900, 900, 0, 1, 0},
        {"a pass no longer than its block is not the first kind", 480, 480, 480, 960, 900, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh counters for each case, so the expected values are absolute and not differences.
        auto health = std::make_unique<HealthCounters>();
        countRouteResync(*health, 3, 7, c.available, c.frames, c.block, c.pending, c.atPassStart);
        EXPECT_EQ(health->routes.at(3, 7).read(kRouteResyncs), 1u);
        EXPECT_EQ(health->routes.at(3, 6).read(kRouteResyncs), 0u);
        const ChannelHealth& ch = health->channel[3];
        EXPECT_EQ(ch.resyncsBlockReady.read(), c.blockReady);
        EXPECT_EQ(ch.resyncsSourceSilent.read(), c.silent);
        EXPECT_EQ(ch.resyncsSourceDelivering.read(), c.delivering);
    }
}

}  // namespace

}  // namespace route_resync_count_test
