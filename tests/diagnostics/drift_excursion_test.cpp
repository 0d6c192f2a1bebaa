/*
 * Feeds trackDriftExcursion made-up drift in 10 ms ticks and checks which ticks ask for a BEGIN or
 * END line and what the window counts. pulse() shapes the drift, and run() keeps only the ticks
 * that asked for something. A DriftTracker carries its state from tick to tick and across run()
 * calls, so calls on one tracker use times that follow on from each other.
 */
#include "engine/diagnostics/drift_excursion.h"

#include <gtest/gtest.h>

#include <functional>

namespace drift_excursion_test {

namespace {

struct Tick {
    double ms;
    uint32_t bits;
    DriftBegin begin;
    DriftEnd end;
};

// Ticks every 10 ms from `fromMs` for `count` ticks; ppm(t) gives the drift.
std::vector<Tick> run(DriftTracker& t, double fromMs, int count, const std::function<float(double)>& ppm,
                      float cushion = 0, float target = 0) {
    std::vector<Tick> lines;
    for (int i = 0; i < count; ++i) {
        const double ms = fromMs + 10.0 * i;
        Tick tick{ms, 0, {}, {}};
        tick.bits = trackDriftExcursion(t, ms, ppm(ms), cushion, target, tick.begin, tick.end);
        if (tick.bits) lines.push_back(tick);
    }
    return lines;
}

// Drift of `level` ppm from `startMs` for `lengthMs`, 0 around it.
std::function<float(double)> pulse(float level, double startMs, double lengthMs) {
    // The end is excluded: pulse(1500, 50, 100) is on at the ticks from 50 to 140 and off at 150,
    // so the excursion measures 100 ms.
    return [=](double ms) { return ms >= startMs && ms < startMs + lengthMs ? level : 0.0f; };
}

TEST(DriftExcursion, AMildShortExcursionIsCountedButNotPrinted) {
    DriftTracker t;
    EXPECT_TRUE(run(t, 0, 30, pulse(1500, 50, 100), 10).empty());
    EXPECT_EQ(t.window.excursions, 1u);
    EXPECT_EQ(t.window.significant, 0u);
    EXPECT_DOUBLE_EQ(t.window.excursionMs, 100.0);
}

TEST(DriftExcursion, ASignificantExcursionPrintsBeginAndEnd) {
    DriftTracker t;
    // Rises through 1500 to 2100 ppm: BEGIN when it reaches 2000, END when it falls back.
    auto ppm = [](double ms) -> float { return ms < 100 ? 0.0f : ms < 130 ? 1500.0f : ms < 200 ? 2100.0f : 0.0f; };
    const auto lines = run(t, 0, 30, ppm, -12.7f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].bits, kDriftAskBegin);
    EXPECT_DOUBLE_EQ(lines[0].ms, 130);
    // BEGIN describes where the excursion started, at 100 ms with 1500 ppm, though it is printed
    // at 130 ms; hence the 0.03 seconds below.
    EXPECT_EQ(lines[0].begin.ppm, 1500);
    EXPECT_EQ(lines[0].begin.cushion, -12);
    EXPECT_NEAR(lines[0].begin.seconds, 0.03, 1e-9);
    EXPECT_EQ(lines[1].bits, kDriftAskEnd);
    EXPECT_DOUBLE_EQ(lines[1].ms, 200);
    EXPECT_NEAR(lines[1].end.seconds, 0.1, 1e-9);
    EXPECT_EQ(lines[1].end.peakPpm, 2100);
    // The peak is a magnitude: a cushion of -12.7 gives 12 here and -12 in BEGIN, both cut towards
    // zero.
    EXPECT_EQ(lines[1].end.peakCushion, 12);
}

TEST(DriftExcursion, TheEleventhMildExcursionInAWindowIsUnprinted) {
    DriftTracker t;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(run(t, i * 1000.0, 100, pulse(2100, i * 1000.0 + 100, 100)).size(), 2u) << i;
    // The ten pulses before this used up the window's mild lines. This one prints neither BEGIN
    // nor END but still counts as significant and as over 2000 ppm.
    EXPECT_TRUE(run(t, 10000, 100, pulse(2100, 10100, 100)).empty());
    EXPECT_EQ(t.window.unprinted, 1u);
    EXPECT_EQ(t.window.significant, 11u);
    EXPECT_EQ(t.window.over2000, 11u);
}

TEST(DriftExcursion, ALongExcursionPrintsWhateverTheBudget) {
    DriftTracker t;
    for (int i = 0; i < 10; ++i) run(t, i * 1000.0, 100, pulse(2100, i * 1000.0 + 100, 100));
    const auto lines = run(t, 10000, 100, pulse(1200, 10000, 600));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_DOUBLE_EQ(lines[0].ms, 10500) << "BEGIN at the first tick at 500 ms";
    EXPECT_EQ(lines[1].bits, kDriftAskEnd);
    // Still 10: a BEGIN earned by length does not draw on the mild budget.
    EXPECT_EQ(t.window.mildBegins, 10u);
}

TEST(DriftExcursion, ReachingHalfASecondAsItEndsPrintsBothInOneTick) {
    DriftTracker t;
    // The last tick with drift is at 490 ms, too early to print. The tick at 500 both completes
    // the half second and ends the excursion.
    const auto lines = run(t, 0, 80, pulse(1500, 0, 500));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].bits, kDriftAskBegin | kDriftAskEnd);
    EXPECT_DOUBLE_EQ(lines[0].ms, 500);
    EXPECT_NEAR(lines[0].begin.seconds, 0.5, 1e-9);
    EXPECT_NEAR(lines[0].end.seconds, 0.5, 1e-9);
}

TEST(DriftExcursion, ACushionErrorIsSignificantAgainstItsTarget) {
    struct Case {
        float target;
        size_t lines;
    };
    // The drift alone is too mild to print. A cushion of 1000 is 1000 away from target 0, which
    // prints two lines, but only 200 away from target 1200, which prints none.
    for (const Case c : {Case{0, 2}, Case{1200, 0}}) {
        DriftTracker t;
        EXPECT_EQ(run(t, 0, 30, pulse(1500, 50, 100), 1000, c.target).size(), c.lines) << c.target;
    }
}

}  // namespace

}  // namespace drift_excursion_test
