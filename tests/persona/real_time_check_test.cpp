// The real-time check on a converter whose block times the test scripts on a
// clock of its own: the REAL TIME rule at its edges, the probe delays, the
// table of verdicts and what the check leaves in the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/persona/persona_probe_settings.h"
#include "engine/persona/real_time_verdict.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_rvc_stream.h"

namespace real_time_check_test {

namespace {

using ScriptedStream = ScriptedRvcStream;

// The verdict table and the probe override are shared by the whole process, so both are reset
// before and after each test. Without that, a verdict recorded by one test could be found by the
// next.
class RealTimeCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearRealTimeVerdicts();
        useProbe({});
    }
    void TearDown() override {
        overridePersonaProbeSettings(nullptr);
        clearRealTimeVerdicts();
    }
    // The settings go into a member first because the override is given an address, and a member
    // lasts until the fixture is destroyed. TearDown takes the override off before that.
    void useProbe(PersonaProbeSettings s) {
        probe = s;
        overridePersonaProbeSettings(&probe);
    }
    RealTimeVerdict check(ScriptedStream& stream, int blocks = 8, RealTimeCheckOptions options = {}) {
        RealTimeVerdict v;
        stream.checkRealTime(v, blocks, options);
        return v;
    }

    ScriptedCheckClock clock;
    PersonaProbeSettings probe;
};

// Writes out runs of equal block times: {7, 30.0} and {1, 119.0} become seven times 30 ms followed
// by one of 119.
std::vector<double> times(std::initializer_list<std::pair<int, double>> runs) {
    std::vector<double> out;
    for (auto [count, ms] : runs) out.insert(out.end(), size_t(count), ms);
    return out;
}

}  // namespace

TEST_F(RealTimeCheckTest, TheRuleAtItsEdgesAgainstA60MsBlock) {
    struct Case {
        std::vector<double> ms;
        int blocks;
        const char* ending;
    };
    // A steady 56 ms passes and 57 does not, so the sustained limit lies below the 60 ms deadline.
    // One block of 119 ms is forgiven. Two of 121 are not, although the median is 30 and the mean
    // only 52.75, so a rule of its own must catch them. In the last case six blocks take 1800 ms
    // and the seventh brings the total to 2100, past the budget.
    const Case cases[] = {
        {times({{8, 50.0}}), 8, "-> REAL TIME\n"},
        {times({{8, 56.0}}), 8, "-> REAL TIME\n"},
        {times({{8, 57.0}}), 8, "-> NOT REAL TIME (sustained)\n"},
        {times({{7, 30.0}, {1, 119.0}}), 8, "-> REAL TIME\n"},
        {times({{6, 30.0}, {2, 121.0}}), 8, "-> NOT REAL TIME (repeated blocks)\n"},
        {{10.0, 20.0, 30.0, 40.0}, 4, "-> NOT REAL TIME (too few blocks)\n"},
        // 8 x 300 ms runs past the 1920 ms budget after the seventh block.
        {times({{8, 300.0}}), 8, "-> NOT REAL TIME (wall clock)\n"},
    };
    for (const Case& c : cases) {
        ScriptedStream stream(c.ms);
        OutputCapture capture;
        const RealTimeVerdict v = check(stream, c.blocks);
        const std::string line = capture.out();
        // Compares only the end of the line. Taking the smaller of the two lengths keeps the
        // subtraction from wrapping when the line is shorter than the expected ending, or empty.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), std::string(c.ending).size())), c.ending)
            << line;
        // The printed line and the rule applied to the returned verdict must agree.
        EXPECT_EQ(isRealTime(v), std::string(c.ending) == "-> REAL TIME\n") << line;
    }
}

TEST_F(RealTimeCheckTest, FourBlocksGiveTheirStatisticsAndTheLineCarriesThem) {
    ScriptedStream stream({10.0, 20.0, 30.0, 40.0});
    OutputCapture capture;
    const RealTimeVerdict v = check(stream, 4);
    EXPECT_TRUE(v.measured);
    EXPECT_EQ(v.blocks, 4u);
    EXPECT_EQ(v.keptTimes, 4);
    // With an even count the median is the mean of the middle two, 20 and 30. Divided by the 60 ms
    // deadline it gives the 0.42x in the line. The check still fails, on its block count alone.
    EXPECT_DOUBLE_EQ(v.medianMs, 25.0);
    EXPECT_DOUBLE_EQ(v.meanMs, 25.0);
    EXPECT_DOUBLE_EQ(v.worstMs, 40.0);
    EXPECT_DOUBLE_EQ(v.secondWorstMs, 30.0);
    EXPECT_DOUBLE_EQ(v.deadlineMs, 60.0);
    EXPECT_EQ(capture.out(),
              "[rvc] real-time check: median 25.0 ms, worst 40.0 ms, 2nd worst 30.0 ms over 4 blocks against a 60.0 "
              "ms deadline (0.42x) -> NOT REAL TIME (too few blocks)\n");
}

TEST_F(RealTimeCheckTest, BlockCountsAreCappedAndNothingHappensForNone) {
    ScriptedStream none({1.0});
    OutputCapture capture;
    // Zero blocks is no measurement: nothing is pushed, reset, printed or recorded, and the
    // verdict keeps its initial values.
    RealTimeVerdict v = check(none, 0);
    EXPECT_FALSE(v.measured);
    EXPECT_EQ(v.deadlineMs, 0.0);
    EXPECT_EQ(none.pushes, 0u);
    EXPECT_EQ(none.resets, 0);
    EXPECT_EQ(capture.out(), "");
    RealTimeVerdict found;
    EXPECT_FALSE(lookupRealTimeVerdict(60.0, found));

    ScriptedStream twenty({1.0});
    // A request for 20 is cut to 16. The script has a single time, which serves for every block.
    v = check(twenty, 20);
    EXPECT_EQ(v.blocks, 16u);
    EXPECT_EQ(twenty.pushes, 16u);
    EXPECT_EQ(twenty.resets, 1) << "the synthetic audio leaves no trace";
}

TEST_F(RealTimeCheckTest, TheTestSignalRunsOnAcrossBlocks) {
    // Blocks of 160 samples put sample 200 at index 40 of the second block, so the tone must carry
    // on from the first block and not start again.
    ScriptedStream stream({1.0}, 160);
    check(stream, 2);
    ASSERT_EQ(stream.pushedSamples.size(), 320u);
    // Sample 200 of the run, in the second block, from the formula.
    const double t = 200.0 / 16000.0;
    double tone = 0.0;
    // The constant is 2 pi x 120: a 120 Hz tone with five harmonics weighted 1/h. Dividing by
    // 2.2833, which is 1 + 1/2 + 1/3 + 1/4 + 1/5, keeps the sum within its 0.22 level.
    for (int h = 1; h <= 5; ++h) tone += std::sin(h * 753.9822368615503 * t) / h;
    uint32_t state = uint32_t(160) ^ 0x9E3779B9u;
    // Steps the noise generator 41 times, for indices 0 to 40 of the block, relying on unsigned
    // arithmetic that wraps at 32 bits. The noise is therefore seeded afresh for the block, while
    // the tone runs on.
    for (int j = 0; j <= 40; ++j) state = state * 1664525u + 1013904223u;
    // Sixteen bits of the state are scaled to the range from -1 up to just under 1, then to a
    // hundredth of that.
    const double noise = (double((state >> 9) & 0xFFFFu) / 32768.0 - 1.0) * 0.01;
    EXPECT_FLOAT_EQ(stream.pushedSamples[200], float(noise + tone * 0.22 / 2.283333333333333));
}

TEST_F(RealTimeCheckTest, ProbeDelaysSlowEveryBlockOrSpikeFromTheThird) {
    struct Case {
        PersonaProbeSettings probe;
        std::vector<double> expected;
        const char* outcome;
    };
    // The first probe value is added to every block, 10 + 100 = 110. The second is added from the
    // third block on, for as many blocks as the third value says. One spike passes as a single
    // slow block, and two make the repeated-blocks refusal.
    const Case cases[] = {
        {{100, 0, 1, 0}, times({{8, 110.0}}), "NOT REAL TIME (sustained)"},
        {{0, 200, 1, 0}, {10, 10, 210, 10, 10, 10, 10, 10}, "REAL TIME"},
        {{0, 200, 2, 0}, {10, 10, 210, 210, 10, 10, 10, 10}, "NOT REAL TIME (repeated blocks)"},
    };
    for (const Case& c : cases) {
        useProbe(c.probe);
        ScriptedStream stream({10.0});
        const RealTimeVerdict v = check(stream);
        // Stops the test here if fewer times were kept, since the loop below reads eight.
        ASSERT_EQ(v.keptTimes, 8);
        for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(v.times[i], c.expected[i], 1e-9) << i;
        EXPECT_EQ(isRealTime(v) ? "REAL TIME" : std::string("NOT REAL TIME (") + realTimeRefusal(v) + ")",
                  c.outcome);
    }
}

TEST_F(RealTimeCheckTest, TheSlowOnceDelayActsOnOneCheckOnly) {
    useProbe({0, 0, 1, 100});
    ScriptedStream stream({10.0});
    // The delay is spent by the first check: the second, on the same stream and settings, is back
    // at the scripted 10 ms.
    EXPECT_NEAR(check(stream).medianMs, 110.0, 1e-9);
    EXPECT_NEAR(check(stream).medianMs, 10.0, 1e-9);
}

TEST_F(RealTimeCheckTest, ProbeSettingsAreParsedWithTheirDefaults) {
    // The lookup is passed in, so the parser is tested without touching the process environment. A
    // null answer means the variable is not set, and the defaults follow.
    const auto none = parsePersonaProbeSettings([](const char*) -> const char* { return nullptr; });
    EXPECT_EQ(none.slowMs, 0);
    EXPECT_EQ(none.spikeMs, 0);
    EXPECT_EQ(none.spikeCount, 1);
    EXPECT_EQ(none.slowOnceMs, 0);
    EXPECT_FALSE(none.threadClock);
    const auto set = parsePersonaProbeSettings([](const char* name) -> const char* {
        const std::string n = name;
        if (n == "VOCARI_PERSONA_PROBE_SLOW_MS") return "100";
        if (n == "VOCARI_PERSONA_PROBE_SPIKE_MS") return "200x";
        if (n == "VOCARI_PERSONA_PROBE_SPIKE_N") return "0";
        if (n == "VOCARI_PERSONA_PROBE_CLOCK") return "thread";
        return "7";
    });
    EXPECT_EQ(set.slowMs, 100);
    // Leading digits count and the rest is dropped, so 200x reads as 200. A spike count of 0 is
    // raised to 1.
    EXPECT_EQ(set.spikeMs, 200);
    EXPECT_EQ(set.spikeCount, 1);
    EXPECT_EQ(set.slowOnceMs, 7);
    EXPECT_TRUE(set.threadClock);
    // Only the exact word switches the clock: a capital letter or a trailing space leaves the
    // default.
    for (const char* other : {"", "Thread", "wall", "thread "}) {
        const auto kept = parsePersonaProbeSettings([&](const char* name) -> const char* {
            return std::string(name) == "VOCARI_PERSONA_PROBE_CLOCK" ? other : nullptr;
        });
        EXPECT_FALSE(kept.threadClock) << '"' << other << '"';
    }
}

TEST_F(RealTimeCheckTest, TheTableKeepsOneVerdictPerDeadlineAndAnIdleCheckKeepsOnlyAPass) {
    ScriptedStream slow({57.0});
    // An ordinary check records its verdict even when it fails, which gives the idle checks below
    // an entry to keep or replace.
    check(slow);
    RealTimeVerdict found;
    ASSERT_TRUE(lookupRealTimeVerdict(64.0, found)) << "64 ms rounds to the 60 ms entry";
    EXPECT_FALSE(isRealTime(found));
    // A deadline of zero finds nothing even though the table has an entry, and 100 ms is too far
    // from 60 to share it.
    EXPECT_FALSE(lookupRealTimeVerdict(0.0, found));
    EXPECT_FALSE(lookupRealTimeVerdict(100.0, found));

    RealTimeCheckOptions idle;
    idle.keepOnlyPass = true;
    ScriptedStream slower({58.0});
    OutputCapture capture;
    check(slower, 8, idle);
    EXPECT_NE(capture.out().find("(sustained); not kept: an idle check keeps only a pass, and the press measures\n"),
              std::string::npos);
    ASSERT_TRUE(lookupRealTimeVerdict(60.0, found));
    EXPECT_DOUBLE_EQ(found.medianMs, 57.0) << "a miss of the idle check leaves the table as it was";

    ScriptedStream fast({20.0});
    // A pass from an idle check replaces the recorded failure for the same deadline and becomes
    // the last one recorded.
    check(fast, 8, idle);
    ASSERT_TRUE(lookupRealTimeVerdict(60.0, found));
    EXPECT_TRUE(isRealTime(found));
    ASSERT_TRUE(lastRecordedRealTimeVerdict(found));
    EXPECT_DOUBLE_EQ(found.medianMs, 20.0);
}

TEST_F(RealTimeCheckTest, AnAbandonedCheckRecordsNothingAndResetsTheStream) {
    RealTimeCheckOptions waiting;
    // The question is put before the first block, so a yes from the start abandons the check after
    // 0 blocks. The stream is reset all the same.
    waiting.shouldAbandon = [] { return true; };
    ScriptedStream stream({10.0});
    OutputCapture capture;
    const RealTimeVerdict v = check(stream, 8, waiting);
    EXPECT_TRUE(v.abandoned);
    EXPECT_FALSE(v.measured);
    EXPECT_EQ(stream.resets, 1);
    EXPECT_EQ(capture.out(),
              "[rvc] real-time check abandoned after 0 of 8 blocks against a 60.0 ms deadline: a request is waiting, "
              "and an idle check never keeps one waiting; nothing recorded\n");
    RealTimeVerdict found;
    EXPECT_FALSE(lastRecordedRealTimeVerdict(found));
}

TEST_F(RealTimeCheckTest, AConversionThatThrowsLeavesTheCheckSilentAndUnrecorded) {
    ScriptedStream stream({10.0});
    stream.throwAt = 3;
    OutputCapture capture;
    RealTimeVerdict v;
    // Called directly, so the exception is seen coming out of the check itself. It passes through
    // before the closing steps: no line, no reset and no table entry, so the caller gets the
    // stream as the failed push left it.
    EXPECT_THROW(stream.checkRealTime(v, 8, {}), std::runtime_error);
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(stream.resets, 0);
    RealTimeVerdict found;
    EXPECT_FALSE(lastRecordedRealTimeVerdict(found));
}

}  // namespace real_time_check_test
