// Alignment's rules on their own: the debounce, the settle, which routes get
// which delay, and a route's fade-jump-reopen of a delay change.
#include "engine/core/routes/latency_alignment.h"

#include <gtest/gtest.h>

namespace latency_alignment_test {

namespace {

// Drives the alignment functions one call at a time with no engine or audio, so the number of
// calls stands in for elapsed passes. Latencies are debounced per channel and then settled as a
// set; settled values turn into delays for live bus routes, and channel offsets are added on top.
// The debouncers, the settle and the dip live in the tests and carry over from call to call, so
// the order of calls within a test matters.
TEST(LatencyAlignment, PassesInAQuarterSecond) {
    // 25 passes of 480 frames are 12000 frames, a quarter second at 48 kHz. A pass of 0 frames, or
    // one longer than 12000, still gives 1, so the count never drops to zero.
    EXPECT_EQ(alignmentPasses(480), 25u);
    EXPECT_EQ(alignmentPasses(0), 1u);
    EXPECT_EQ(alignmentPasses(20000), 1u);
    EXPECT_EQ(alignmentPasses(100), 120u);
}

TEST(LatencyAlignment, AValueMovesOnlyAfterHoldingStill) {
    LatencyDebouncer d;
    // The first call only notes the new candidate; three more calls with the same value confirm
    // it, so the fourth returns it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(debounceValue(480, d, 3), 0) << i;
    EXPECT_EQ(debounceValue(480, d, 3), 480);
    // A value that keeps flickering never replaces the stable one.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(debounceValue(i % 2 ? 960 : 100, d, 3), 480);
    EXPECT_EQ(debounceValue(-5, d, 1), 480) << "a negative value counts as 0 and must settle first";
    EXPECT_EQ(debounceValue(-5, d, 1), 0);
}

TEST(LatencyAlignment, SettleWaitsForStableChainsOrGivesUpAfterEightTimesAsLong) {
    LatencyDebouncer debouncers[7];
    int32_t stable[7];
    int32_t steady[7] = {480, 0, 0, 0, 0, 0, 0};
    AlignSettle settle;
    int passes = 0;
    while (!settle.done && passes < 1000) {
        settle = settleChainLatencies(steady, true, 25, debouncers, stable, settle);
        ++passes;
    }
    EXPECT_EQ(passes, 26) << "one pass to see each value, 25 to trust it";
    EXPECT_EQ(stable[0], 480);

    LatencyDebouncer flicker[7];
    settle = {};
    passes = 0;
    while (!settle.done && passes < 1000) {
        // 960 and 480 alternate, so channel 0 never holds still and only the limit of 8 x 25 = 200
        // passes ends the settle.
        int32_t changing[7] = {passes % 2 ? 480 : 960, 0, 0, 0, 0, 0, 0};
        settle = settleChainLatencies(changing, true, 25, flicker, stable, settle);
        ++passes;
    }
    EXPECT_EQ(passes, 200);
    settle = settleChainLatencies(steady, false, 25, flicker, stable, settle);
    EXPECT_FALSE(settle.done) << "switching alignment off starts the settle over";
    EXPECT_EQ(settle.passes, 0u);
}

TEST(LatencyAlignment, SlowestLiveChannelSetsTheBusAndOffsetsApplyToBusesOnly) {
    const int32_t stable[7] = {480, 1440, 4800, 0, 0, 0, 0};
    RouteArray<uint8_t> live{};
    live.at(0, 7) = live.at(1, 7) = 1;  // bus 1
    live.at(0, 0) = live.at(1, 0) = 1;  // a hardware output
    live.at(0, 8) = 1;                  // bus 2, unaligned
    bool aligned[12] = {};
    aligned[0] = true;  // never honoured below the first bus
    aligned[7] = true;
    RouteArray<int32_t> delays{};
    // A leftover delay on a route that is not live: the computation has to clear it, not skip it.
    delays.at(2, 7) = 77;
    // Channel 1 is the slowest live one on bus 1, so channel 0 waits 1440 - 480 = 960. If channel
    // 2's 4800 counted, that would be 4320.
    computeBusAlignment(aligned, 6, stable, live, delays);
    EXPECT_EQ(delays.at(0, 7), 960);
    EXPECT_EQ(delays.at(1, 7), 0);
    EXPECT_EQ(delays.at(2, 7), 0) << "channel 2 is not live on the bus and its latency does not count";
    EXPECT_EQ(delays.at(0, 0), 0);
    EXPECT_EQ(delays.at(0, 8), 0);

    const int32_t offsets[7] = {960, 0, 480, 0, 0, 0, 0};
    // Must follow the alignment because it adds to its delays: 960 + 960 on bus 1, 0 + 960 on bus
    // 2.
    addChannelOffsets(6, offsets, live, delays);
    EXPECT_EQ(delays.at(0, 7), 1920);
    EXPECT_EQ(delays.at(0, 8), 960) << "offsets apply to unaligned buses too";
    EXPECT_EQ(delays.at(0, 0), 0) << "hardware outputs never get offsets";
    EXPECT_EQ(delays.at(2, 8), 0) << "only live routes";
}

TEST(LatencyAlignment, ADelayChangeFadesOutJumpsAndReopensOnceTheHistoryIsThere) {
    // Each call starts from the dip the previous one left here; 0 is open and 1 is closed.
    float dip = 0.0f;
    // Pass 1: the route closes; its delay stays.
    RouteDelayStep s = stepRouteDelay(960, 0, 5000, dip, 1.0f, 0);
    EXPECT_EQ(s.dipStart, 0.0f);
    EXPECT_EQ(s.dipEnd, 1.0f);
    EXPECT_EQ(s.delay, 0);
    // Pass 2: closed, it jumps; the backlog lacks 960 frames behind the read position.
    s = stepRouteDelay(960, s.delay, 500, dip, 1.0f, 0);
    EXPECT_EQ(s.delay, 960);
    EXPECT_EQ(s.dipEnd, 1.0f);
    // 960 frames behind a backlog of 960 is position 0, too early; a backlog of 1060 reads from
    // exactly 100.
    s = stepRouteDelay(960, s.delay, 960, dip, 1.0f, 100);
    EXPECT_EQ(s.dipEnd, 1.0f) << "the history from 0 is not valid before 100";
    // Enough history: it reopens.
    s = stepRouteDelay(960, s.delay, 1060, dip, 1.0f, 100);
    EXPECT_EQ(s.dipEnd, 0.0f);
    EXPECT_EQ(s.delay, 960);
}

TEST(LatencyAlignment, ADesiredDelayThatReturnsBeforeTheDipClosesNeverJumps) {
    float dip = 0.0f;
    RouteDelayStep s = stepRouteDelay(480, 0, 5000, dip, 0.4f, 0);
    EXPECT_FLOAT_EQ(s.dipEnd, 0.4f);
    // The route is only 0.4 closed when the desired delay returns to 0, so the dip runs back from
    // there.
    s = stepRouteDelay(0, s.delay, 5000, dip, 0.4f, 0);
    EXPECT_EQ(s.delay, 0);
    EXPECT_FLOAT_EQ(s.dipStart, 0.4f);
    EXPECT_FLOAT_EQ(s.dipEnd, 0.0f);
}

}  // namespace

}  // namespace latency_alignment_test
