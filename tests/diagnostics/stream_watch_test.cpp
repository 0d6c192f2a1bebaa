/*
 * Checks how the engine's start time is chosen, from the process creation time or from the current
 * time, and what a new StreamWatch holds before anything is measured.
 */
#include "engine/diagnostics/stream_watch.h"

#include <gtest/gtest.h>

namespace stream_watch_test {

namespace {

TEST(StreamWatch, TheEngineStartIsTheProcesssCreationWhenPlausible) {
    struct Case {
        bool haveCreation;
        uint64_t creationUtcMs;
        uint64_t expectedUtcMs;
    };
    const uint64_t nowUtc = 1'800'000'000'000;
    const Case cases[] = {
        {true, nowUtc - 5000, nowUtc - 5000},
        {true, nowUtc, nowUtc},
        {true, nowUtc + 1, nowUtc},  // later than now
        {true, 0, nowUtc},           // not after 1970
        {false, nowUtc - 5000, nowUtc},
    };
    for (const Case& c : cases) {
        StreamWatch watch;
        stampEngineStart(watch, nowUtc, 90'000, c.haveCreation, c.creationUtcMs);
        EXPECT_EQ(watch.engineStartUtcMs, c.expectedUtcMs) << c.creationUtcMs;
        // The start is also kept on the steady clock, moved back by the same distance: a creation
        // 5000 ms ago gives 90000 - 5000 = 85000, and a rejected creation time gives 90000.
        EXPECT_EQ(watch.engineStartMs, 90'000 - int64_t(nowUtc - c.expectedUtcMs)) << "the same instant, steady";
    }
    StreamWatch fresh;
    EXPECT_EQ(fresh.listenerPolledMs.load(), kNeverMs);
    EXPECT_EQ(fresh.busLastCapturingMs[5].load(), kNeverMs);
    EXPECT_EQ(fresh.busCapturing[5].load(), 0);
    EXPECT_EQ(fresh.passTolerance, 12u);
}

}  // namespace

}  // namespace stream_watch_test
