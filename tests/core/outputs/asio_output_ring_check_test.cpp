// The queue an ASIO output pair may keep: none until two underruns close
// together, then about the largest recent pass, until a calm minute ends it.
#include "engine/core/outputs/asio_output_ring_check.h"

#include <gtest/gtest.h>

namespace asio_output_ring_check_test {

namespace {

// Passes of a given size with no underrun; the last depth.
uint32_t calmPasses(AsioOutputStand& stand, int passes, uint32_t frames, uint32_t block, uint32_t fold = 0) {
    uint32_t depth = 0;
    for (int i = 0; i < passes; ++i) depth = asioOutputStandDepth(stand, false, frames, block, fold);
    return depth;
}

}  // namespace

TEST(AsioOutputStand, OneUnderrunKeepsNothingQueuedTwoWithinTenSecondsAllowOneBlock) {
    AsioOutputStand stand;
    EXPECT_EQ(asioOutputStandDepth(stand, true, 128, 128, 0), 0u);
    EXPECT_EQ(calmPasses(stand, 100, 128, 128), 0u);
    EXPECT_EQ(asioOutputStandDepth(stand, true, 128, 128, 0), 128u);
    EXPECT_TRUE(stand.active);
}

TEST(AsioOutputStand, UnderrunsMoreThanTenSecondsApartLeaveItInactive) {
    AsioOutputStand stand;
    asioOutputStandDepth(stand, true, 480, 480, 0);
    calmPasses(stand, 1000, 480, 480);  // 480000 frames: the second underrun lands beyond 10 s
    EXPECT_EQ(asioOutputStandDepth(stand, true, 480, 480, 0), 0u);
    EXPECT_FALSE(stand.active);
}

TEST(AsioOutputStand, FoldedPassesRaiseTheDepthUpToItsCeilingAndKeepItFromCalming) {
    AsioOutputStand stand;
    asioOutputStandDepth(stand, true, 64, 64, 0);
    asioOutputStandDepth(stand, true, 64, 64, 0);
    EXPECT_EQ(asioOutputStandDepth(stand, false, 64, 64, 320), 320u);  // a pass that stood for five switches
    EXPECT_EQ(asioOutputStandDepth(stand, false, 1440, 64, 1440), 1440u);
    EXPECT_EQ(asioOutputStandDepth(stand, false, 64, 64, 4000), 1440u);
    // The second that held the fold keeps the ceiling after the window turns over.
    EXPECT_EQ(calmPasses(stand, 48000 / 64, 64, 64), 1440u);
    EXPECT_EQ(calmPasses(stand, 48000 / 64, 64, 64), 64u);
    EXPECT_TRUE(stand.active);
    // A minute of plain blocks ends the stand.
    EXPECT_EQ(calmPasses(stand, 61 * 48000 / 64, 64, 64), 0u);
    EXPECT_FALSE(stand.active);
}

TEST(AsioOutputVerdict, Table) {
    struct Case {
        uint64_t free0, free1, capacity;
        uint32_t frames, depth;
        bool rightMissing;
        int verdict;
    } cases[] = {
        {1024, 1024, 1024, 128, 0, false, 0},   // empty ring: write
        {1000, 1024, 1024, 128, 0, false, 1},   // something stands and nothing may
        {896, 896, 1024, 128, 128, false, 0},   // one block stands, one block allowed
        {800, 1024, 1024, 128, 128, false, 1},  // the fuller channel decides
        {100, 100, 100, 128, 0, false, 2},      // the pass does not fit
        {1024, 1024, 1024, 128, 0, true, 2},    // no right channel
        {0, 0, 0, 128, 0, false, 2},            // no ring
    };
    for (const Case& c : cases)
        EXPECT_EQ(asioOutputVerdict(c.free0, c.free1, c.capacity, c.frames, c.depth, c.rightMissing), c.verdict)
            << c.free0 << " " << c.free1 << " " << c.capacity << " " << c.depth;
}

}  // namespace asio_output_ring_check_test
