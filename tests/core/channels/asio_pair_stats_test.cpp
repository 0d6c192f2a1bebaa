// The statistics of an ASIO input pair: drops counted once across a restart
// of the host's counters, and the skew and offset between the pair's sides.
#include <gtest/gtest.h>

#include "engine/core/channels/asio_pair_stats.h"
#include "engine/core/meters/health_counters.h"

namespace asio_pair_stats_test {

namespace {

TEST(AsioRingDropDelta, CountsEachDropOnceWhateverTheHostDoesToItsCounters) {
    struct Step {
        const char* name;
        uint32_t generation;
        uint64_t left, right;
        bool stereo;
        uint64_t delta;
    } steps[] = {
        {"first look takes the counts whole", 0, 100, 40, true, 100},
        {"growth of the larger side", 0, 100, 160, true, 120},
        {"nothing new", 0, 100, 160, true, 0},
        {"a mono pair counts its left side", 0, 130, 400, false, 30},
        {"restarted counters are taken whole", 1, 20, 10, true, 20},
        {"a count that went back is taken whole", 1, 5, 12, false, 5},
    };
    AsioRingDropState state;
    for (const Step& s : steps)
        EXPECT_EQ(asioRingDropDelta(state, s.generation, s.left, s.right, s.stereo), s.delta) << s.name;
}

TEST(AsioPairRead, SkewAddsUpAndTheOffsetStartsAgainWithNewBuffers) {
    CaptureHealth health;
    AsioPairStats stats;
    recordAsioPairRead(health, stats, 1, 256, 250);
    EXPECT_EQ(health.asioPairSkewFrames.read(), 6u);
    EXPECT_EQ(stats.pairOffset, 6);
    recordAsioPairRead(health, stats, 1, 250, 254);
    EXPECT_EQ(health.asioPairSkewFrames.read(), 10u);
    EXPECT_EQ(stats.pairOffset, 2);
    EXPECT_EQ(health.asioPairOffsetMax.mirror.load(), 6u);
    recordAsioPairRead(health, stats, 1, 0, 0);  // a stalled pass: read, no skew
    EXPECT_EQ(health.asioPairSkewFrames.read(), 10u);
    EXPECT_EQ(health.asioPairReads.read(), 3u);

    // The driver restarted: its new buffers start level, whatever stood before.
    recordAsioPairRead(health, stats, 2, 128, 131);
    EXPECT_EQ(stats.pairOffset, -3);
    EXPECT_EQ(health.asioPairSkewFrames.read(), 13u);
    EXPECT_EQ(health.asioPairReads.read(), 4u);
}

}  // namespace

}  // namespace asio_pair_stats_test
