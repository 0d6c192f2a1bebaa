/*
 * Drives the monitor tick with hand-set readings and a hand-set time, and compares the lines it
 * prints. The fixture owns the event store, the counter table and the inputs, and a tick passes
 * them to runMonitorTick with the time turned from milliseconds into nanoseconds. What was printed
 * gathers in one vector until a test takes it. State carries over between ticks of a test, so
 * their times and order are part of the expectation.
 */
#include "engine/diagnostics/monitor_tick.h"

#include <gtest/gtest.h>

#include <memory>

namespace monitor_tick_test {

namespace {

constexpr int64_t kMs = 1000000;  // nanoseconds

struct MonitorFixture : ::testing::Test {
    std::unique_ptr<EngineEventStore> events = std::make_unique<EngineEventStore>();
    std::unique_ptr<CounterTable> table = std::make_unique<CounterTable>();
    MonitorReadings readings;
    MonitorClock clock{"timer", "", 480};
    std::atomic<bool> mixerChanged{false};
    // The mixer state holds the address of the fixture's flag, so a test raises the same flag that
    // a printing tick clears.
    MonitorMixerState mixer{&mixerChanged, [] { return std::string("mixer state: test"); }};
    std::vector<std::string> printed;
    DiagnosticOutput output{[this](bool, const std::string& line) { printed.push_back(line); }};

    void tick(int64_t ms) { runMonitorTick(*table, *events, readings, clock, mixer, ms * kMs, output); }
    // Leaves the vector empty, so an expectation sees just the lines printed since the previous
    // take.
    std::vector<std::string> take() { return std::exchange(printed, {}); }
};

TEST_F(MonitorFixture, ADriftExcursionPrintsItsBeginAndEnd) {
    // An empty source prints no clock line, which keeps the taken lines to those under test.
    clock.source.clear();
    readings.driftPpm[3] = 2100;
    readings.cushionError[3] = 35.6f;
    // Ten ticks from 0 to 90 ms hold the drift at 2100 ppm and the tick at 100 ms sees it back at
    // 0, hence a length of 0.1 s. The cushion error of 35.6 is printed as 35, cut and not rounded.
    for (int64_t ms = 0; ms < 100; ms += 10) tick(ms);
    readings.driftPpm[3] = 0;
    tick(100);
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "[vocari-engine] drift excursion BEGIN ch3: pulling 2100 ppm, cushion 35 frames off target "
                          "(started 0.000 s earlier)",
                          "[vocari-engine] drift excursion END   ch3: lasted 0.1 s, peak 2100 ppm, peak cushion error "
                          "35 frames"}));
}

TEST_F(MonitorFixture, TheClockSourceIsPrintedWhenItChanges) {
    struct Step {
        const char* source;
        const char* device;
        uint32_t frames;
        std::vector<std::string> expected;
    };
    // A new source or device name brings a line, while a new frame count alone does not: 480 to
    // 512 and 256 to 128 stay silent.
    const Step steps[] = {
        {"", "", 0, {}},
        {"timer", "", 480,
         {"[vocari-engine] clock source: timer (waitable timer, 10 ms period, frames per tick measured with "
          "QueryPerformanceCounter)"}},
        {"timer", "", 512, {}},
        {"asio", "Card A", 256, {"[vocari-engine] clock source: asio \"Card A\" (256 frames per tick)"}},
        {"asio", "Card A", 128, {}},
        {"asio", "Card B", 128, {"[vocari-engine] clock source: asio \"Card B\" (128 frames per tick)"}},
        {"none", "", 0, {"[vocari-engine] clock source: none"}},
    };
    int64_t ms = 0;
    for (const Step& s : steps) {
        clock = MonitorClock{s.source, s.device, s.frames};
        tick(ms += 10);
        EXPECT_EQ(take(), s.expected) << s.source << " " << s.device;
    }
}

TEST_F(MonitorFixture, EachNewBusWriteFallBackIsNoted) {
    clock.source.clear();
    const std::string note =
        "[vocari-engine] bus write: the driver has no WRITE_BUS_V2 (0x808) on this control handle; the buses write "
        "WRITE_BUS (0x801), and the bus latency leaves out the driver's own delay";
    tick(0);
    EXPECT_TRUE(take().empty());
    readings.busV2Fallbacks = 1;
    tick(10);
    // The count is still 1 here, so this tick adds no second note.
    tick(20);
    EXPECT_EQ(take(), std::vector<std::string>{note});
    readings.busV2Fallbacks = 2;
    tick(30);
    EXPECT_EQ(take(), std::vector<std::string>{note});
}

TEST_F(MonitorFixture, TheFirstMixerStateLineIsPrintedAtOnceAndLaterOnesAtMostEveryTwoSeconds) {
    clock.source.clear();
    tick(0);
    tick(100);
    EXPECT_TRUE(take().empty());
    mixerChanged = true;
    tick(170);
    EXPECT_EQ(take(), std::vector<std::string>{"[vocari-engine] mixer state: test"});
    EXPECT_FALSE(mixerChanged.load());
    mixerChanged = true;
    tick(500);
    // The last line came at 170 ms, so the next is due at 2170; 2169 is one millisecond early and
    // the change stays pending.
    tick(2169);
    EXPECT_TRUE(take().empty());
    tick(2170);
    EXPECT_EQ(take(), std::vector<std::string>{"[vocari-engine] mixer state: test"});
    mixerChanged = true;
    tick(4000);
    EXPECT_TRUE(take().empty());
    tick(4170);
    EXPECT_EQ(take(), std::vector<std::string>{"[vocari-engine] mixer state: test"});
    tick(9000);
    EXPECT_TRUE(take().empty());
    mixerChanged = true;
    // More than two seconds have passed since the line at 4170, so a new change is printed without
    // waiting.
    tick(9010);
    EXPECT_EQ(take(), std::vector<std::string>{"[vocari-engine] mixer state: test"});
}

TEST_F(MonitorFixture, WithoutAMixerStateTextNothingIsPrintedAndTheChangeWaits) {
    clock.source.clear();
    mixer.text = nullptr;
    mixerChanged = true;
    tick(0);
    tick(5000);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(mixerChanged.load());
}

}  // namespace

}  // namespace monitor_tick_test
