#include "engine/diagnostics/window_peak_cell.h"

#include <gtest/gtest.h>

#include "engine/diagnostics/app_audio_lines.h"

namespace window_peak_cell_test {

namespace {

TEST(WindowPeakCell, APollJustAfterTheWindowClosedStillCountsInIt) {
    WindowPeakCell cell;
    foldWindowPeak(cell, 3);
    foldWindowPeak(cell, 2);
    EXPECT_EQ(takeWindowPeak(cell), 3u);
    // Nothing written in the next window: it reads as not measured.
    EXPECT_EQ(takeWindowPeak(cell), 0u);

    foldWindowPeak(cell, 5);  // written in window 2
    // The reader closes window 2 (r = 2); the writer's next poll rolls its peak to `previous`.
    const uint32_t closed = takeWindowPeak(cell);
    EXPECT_EQ(closed, 5u);
    foldWindowPeak(cell, 1);
    EXPECT_EQ(cell.previous.load() & 0xFFFFFFFFu, 5u);
    EXPECT_EQ(takeWindowPeak(cell), 1u) << "the new window starts at 0 before it is raised";
}

TEST(WindowPeakCell, TheWriterRollsOverWhenTheReaderMovedFirst) {
    WindowPeakCell cell;
    foldWindowPeak(cell, 4);
    // The reader advances the window before reading: a reading taken now
    // finds window 0's peak in `current`; after the writer's next poll, in `previous`.
    cell.windowGeneration.exchange(1);
    foldWindowPeak(cell, 2);
    EXPECT_EQ(cell.previous.load(), 4u);
    EXPECT_EQ(cell.current.load(), (uint64_t(1) << 32) | 2u);
}

TEST(BusListenerCounts, CountsFoldAsCountPlusOneAndUnmeasuredBusesStayPut) {
    BusCells open, capturing, any;
    const int32_t o[6] = {0, 2, -1, 1, 0, 0};
    const int32_t c[6] = {0, 1, -1, -1, 0, 0};
    const int32_t a[6] = {0, 3, -1, 1, 0, 0};
    foldBusListenerCounts(open, capturing, any, o, c, a);
    EXPECT_EQ(takeWindowPeak(open[0]), 1u) << "measured with no session reads as count 0";
    EXPECT_EQ(takeWindowPeak(open[1]), 3u);
    EXPECT_EQ(takeWindowPeak(capturing[1]), 2u);
    EXPECT_EQ(takeWindowPeak(any[1]), 4u);
    EXPECT_EQ(takeWindowPeak(open[2]), 0u) << "never measured in the window";
    EXPECT_EQ(takeWindowPeak(capturing[3]), 1u) << "a negative capturing count folds as 0";
}

}  // namespace

}  // namespace window_peak_cell_test
