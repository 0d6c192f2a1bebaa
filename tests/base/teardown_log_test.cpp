/*
 * Checks the lines a teardown log sends to its sink: one with the reason when it begins, then one
 * per step with the time since the beginning and, in brackets, since the previous step. The sink
 * is a plain function with a context pointer, and both are set before the first call. Tests on the
 * real clock match only the shape of a line, while those on a stepped clock compare exact figures.
 */
#include "engine/base/teardown_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"

namespace teardown_log_test {

namespace {

struct Captured {
    std::vector<std::string> lines;
};

// The context must point to a Captured. Nothing is locked here, so this sink suits tests that log
// from one thread.
void capture(void* ctx, const std::string& line) { static_cast<Captured*>(ctx)->lines.push_back(line); }

}  // namespace

TEST(TeardownLog, StepsBeforeTheBeginningAreDroppedAndOnlyTheFirstReasonStands) {
    TeardownLog log;
    Captured out;
    log.sink = capture;
    log.sinkContext = &out;
    log.step("early");
    log.begin("the shell asked");
    log.begin("interrupted");
    log.step(nullptr);
    log.begin(nullptr);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], "[vocari-engine] teardown begins: the shell asked");
    // The null step is printed under the name ?, and its times come from the real clock, so only
    // their form is checked.
    EXPECT_TRUE(std::regex_match(out.lines[1], std::regex(R"(\[vocari-engine\] teardown \?: \+[0-9]+\.[0-9] ms \([0-9]+\.[0-9] ms\))")))
        << out.lines[1];
}

TEST(TeardownLog, EachStepMeasuresFromThePreviousOne) {
    TeardownLog log;
    Captured out;
    log.sink = capture;
    log.sinkContext = &out;
    // In place before begin, so the start and both steps are read from the stepped clock.
    ManualClock clock;
    log.begin("interrupted");
    TestClock::advanceMs(30);
    log.step("first");
    TestClock::advanceMs(2);
    log.step("second");
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[1], "[vocari-engine] teardown first: +30.0 ms (30.0 ms)");
    // Since the first step, not since the beginning.
    EXPECT_EQ(out.lines[2], "[vocari-engine] teardown second: +32.0 ms (2.0 ms)");
}

TEST(TeardownLog, FormatStepUsesOneDecimal) {
    EXPECT_EQ(TeardownLog::formatStep("main loop left", 0.04, 0.04), "[vocari-engine] teardown main loop left: +0.0 ms (0.0 ms)");
    // 7.25 is exact in binary and lies halfway, so it rounds to the even digit and gives 7.2,
    // while 1234.56 rounds up.
    EXPECT_EQ(TeardownLog::formatStep("x", 1234.56, 7.25), "[vocari-engine] teardown x: +1234.6 ms (7.2 ms)");
    EXPECT_NE(steadyNowNs(), 0);
}

TEST(TeardownLog, RacingBeginsPrintExactlyOneReason) {
    TeardownLog log;
    Captured out;
    std::mutex m;
    struct Ctx {
        Captured* out;
        std::mutex* m;
    } ctx{&out, &m};
    // A lambda without captures converts to a plain function pointer, so the list and its mutex
    // travel through the context. The lock keeps the list intact even if several threads were to
    // print, so that the count below can show it.
    log.sink = [](void* c, const std::string& line) {
        auto* x = static_cast<Ctx*>(c);
        std::lock_guard<std::mutex> lock(*x->m);
        x->out->lines.push_back(line);
    };
    log.sinkContext = &ctx;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&log] { log.begin("race"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(out.lines.size(), 1u);
}

}  // namespace teardown_log_test
