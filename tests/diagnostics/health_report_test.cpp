// The report composed from readings: which lines a window prints, in what
// order, and what carries from one report to the next.
#include "engine/diagnostics/health_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace health_report_test {

namespace {

// Channel kind codes as the tests store them in kinds.channel; a 0 there stands for a channel
// without an open stream.
constexpr uint32_t kBusSourceKind = 3, kDrainedKind = 1;

// `now` holds running totals, while `state` and `drift` carry what one report leaves for the next.
// A test changes the totals and calls report() again, and the lines then show the difference
// between the two calls.
struct HealthReportFixture : ::testing::Test {
    HealthReportState state;
    std::array<DriftTracker, kEngineChannels> drift{};
    HealthReadings now;
    double nowMs = 0;

    // Moves the time on by the window's length before composing, so the first report is made at
    // 60000 ms. A call is never just a look: it closes the current window, and what it reported is
    // gone from the next one.
    std::vector<std::string> report(double seconds = 60.0) {
        nowMs += seconds * 1000.0;
        std::istringstream text(composeHealthReport(state, now, drift, seconds, nowMs));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // Lines that start with the tag and the given head.
    static std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& head) {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.starts_with("[vocari-engine] " + head)) out.push_back(l);
        return out;
    }
    // Adds the present kinds to the areas already marked and does not clear the earlier marks,
    // which last until a report uses them. It plays the part of a monitor tick.
    void markKinds() { markAreasFromKinds(state.areas, now.kinds); }
};

TEST_F(HealthReportFixture, AnIdleEngineReportsOnlyItsClockAndMix) {
    EXPECT_EQ(report(), (std::vector<std::string>{
                            "[vocari-engine] health 60s clock: ticks=0 wake_late_max_ms=- wake_absorbed_max_ms=- "
                            "skips=- skipped_frames=- clock_glitches=- tick_ceiling_hits=-",
                            "[vocari-engine] health 60s mix: ticks=0 body_max_ms=- body_over_10ms=- "
                            "cmd_drain_max_ms=- heals=- heal_max_ms=- asio_clock_timeouts=- telemetry_drops=-"}));
}

TEST_F(HealthReportFixture, EachWindowCountsOnlyItsOwnPasses) {
    now.clock.ticks = 6000;
    // Microseconds in the readings become milliseconds in the line: 1370 prints as 1.37.
    now.clock.wakeLateMaxUs = 1370;
    EXPECT_EQ(starting(report(), "health 60s clock: ticks=6000 wake_late_max_ms=1.37 ").size(), 1u);
    // The counter is a running total, so this window holds 12001 - 6000 = 6001 ticks.
    now.clock.ticks = 12001;
    EXPECT_EQ(starting(report(), "health 60s clock: ticks=6001 ").size(), 1u);
    // A reset engine's counter starts again from zero.
    now.clock.ticks = 20;
    // 20 is below the earlier 12001, so no difference can be taken and the new value is itself the
    // window's count.
    EXPECT_EQ(starting(report(), "health 60s mix: ticks=20 ").size(), 1u);
}

TEST_F(HealthReportFixture, ABusPrintsItsThreeLinesWhileARouteFeedsIt) {
    // Bus outputs follow the hardware strips in the route table, so bus 2 is the output printed as
    // strip7.
    now.routeEnabled.at(0, kEngineFirstBusOutput + 1) = 1;  // bus 2
    const std::vector<std::string> lines = report();
    EXPECT_EQ(starting(lines, "health 60s bus "),
              (std::vector<std::string>{
                  "[vocari-engine] health 60s bus 2: write_fails=- write_max_ms=- wake_to_write_max_ms=- "
                  "chunk_age_max_ms=- frames_per_s=- limiter_engaged_pct=- listeners=- listeners_capturing=- "
                  "listeners_any=-",
                  "[vocari-engine] health 60s bus 2 v2: path=- v2_ok=- not_ok=- last_outcome=- ahead_of_horizon=- "
                  "v2_io_fails=- stamped_ok=- due_not_applied=- due_splice=- late_drop_bytes=- "
                  "due_error_bytes_last=-",
                  "[vocari-engine] health 60s bus 2 v2 splice: ahead_drop_bytes=- gap_bytes=- reanchors=-"}));
    EXPECT_EQ(starting(lines, "health 60s route ch0->strip7: snaps=- ").size(), 1u) << "an enabled route prints";

    now.routeEnabled.at(0, kEngineFirstBusOutput + 1) = 0;
    EXPECT_TRUE(starting(report(), "health 60s bus ").empty()) << "no route, no traffic";
    // Traffic alone is enough to print a bus without a route. 2880000 frames over 60 s give
    // frames_per_s=48000.
    now.bus[4].framesWritten = 2880000;
    now.bus[4].pathCode = 0x808;
    EXPECT_EQ(starting(report(), "health 60s bus 5: write_fails=0 write_max_ms=0.00 wake_to_write_max_ms=0.00 "
                                 "chunk_age_max_ms=0.00 frames_per_s=48000 ")
                  .size(),
              1u);
}

TEST_F(HealthReportFixture, ABusSourceChannelFedAt48kHzStereoReadsItsByteRate) {
    now.kinds.channel[2] = kBusSourceKind;
    markKinds();
    SourceReadings& s = now.source[2];
    // These reads make the lane count as measured, so its keys print numbers where there is
    // nothing to count.
    s.readRequests = s.dataReads = 6001;
    // 6000 passes of 480 frames at 8 bytes a frame are 23040000 bytes, which over 60 s is 384000
    // per second.
    s.bytes = 6000ull * 480 * 8;
    const std::vector<std::string> lines = report();
    EXPECT_EQ(starting(lines, "health 60s source "),
              std::vector<std::string>{"[vocari-engine] health 60s source ch2: read_fails=0 reseeds=0 "
                                       "bytes_per_s=384000 zero_advance_ticks=0 partial_frame_reads=0"});
    EXPECT_EQ(starting(lines, "health 60s channel ch2: samples=0 ").size(), 1u);
    EXPECT_TRUE(starting(lines, "health 60s capture").empty()) << "a bus source is no capture stream";
}

TEST_F(HealthReportFixture, ACaptureStreamThatClosedMidWindowIsReportedOnceMore) {
    now.kinds.channel[0] = kDrainedKind;
    markKinds();
    // The first markKinds() call already noted the stream, and marking again with kind 0 must not
    // take that back, or the last part of a closed stream's window would be lost.
    now.kinds.channel[0] = 0;  // closed before the report
    markKinds();
    const std::vector<std::string> first = report();
    EXPECT_EQ(starting(first, "health 60s capture ch0: ").size(), 1u);
    EXPECT_EQ(starting(first, "health 60s capture clock ch0: packets=0 ").size(), 1u);
    EXPECT_EQ(starting(first, "health 60s channel ch0: ").size(), 1u);
    // The first report used up the mark and the channel is still closed, so its lines stop here.
    const std::vector<std::string> second = report();
    EXPECT_TRUE(starting(second, "health 60s capture").empty());
    EXPECT_TRUE(starting(second, "health 60s channel").empty());
}

TEST_F(HealthReportFixture, AWrappedSnapsCounterReportsItsTrueCount) {
    RouteCounterValues& r = now.routes.at(1, 0);
    // The largest 32-bit value. Counting on to 3 passes zero, and the unsigned difference is 3 -
    // 4294967295 = 4 modulo 2^32. A falling tick count is read as a restart, whereas a falling
    // snaps counter is read as a wrap.
    r[kRouteSnaps] = 4294967295u;
    r[kRouteLagChecks] = 1;
    r[kRouteGapMin] = 2;
    r[kRouteGapMax] = 40;
    report();
    r[kRouteSnaps] = 3;
    // One more lag check makes this window measured; without it the snaps would print as a dash.
    r[kRouteLagChecks] = 2;
    EXPECT_EQ(starting(report(), "health 60s route ch1->strip0: snaps=4 discarded_frames=0 ").size(), 1u);
}

TEST_F(HealthReportFixture, PluginCountsAheadOfTheirBlocksAreCarried) {
    RackReadings& r = now.rack[3];
    r.passes = 6000;
    r.pluginBlocks = 8;
    // Ten unprocessed blocks cannot belong to eight blocks, so this report prints 8 and keeps 2
    // back. The next window has 16 - 8 = 8 blocks and no new unprocessed ones, and prints the 2 it
    // was left.
    r.unprocessed = 10;
    EXPECT_EQ(starting(report(), "health 60s rack ch3: plugin_blocks=8 plugin_unprocessed_blocks=8 ").size(), 1u);
    r.passes = 12000;
    r.pluginBlocks = 16;
    EXPECT_EQ(starting(report(), "health 60s rack ch3: plugin_blocks=8 plugin_unprocessed_blocks=2 ").size(), 1u);
    EXPECT_TRUE(starting(report(), "health 60s rack").empty()) << "a chain that did not run";
}

TEST_F(HealthReportFixture, APersonaStageWithoutAiActivityDashesItsAiKeys) {
    // The persona flag alone brings out the line, and its only measured key is sanitized_samples.
    now.kinds.persona[4] = true;
    markKinds();
    EXPECT_EQ(starting(report(), "health 60s persona "),
              std::vector<std::string>{"[vocari-engine] health 60s persona ch4: underruns=- underrun_frames=- "
                                       "block_max_ms=- block_mean_ms=- blocks=- catchup_drops=- "
                                       "catchup_dropped_frames=- output_dropped_frames=- input_dropped_frames=- "
                                       "block_running_ms=- sanitized_samples=0"});
    EXPECT_TRUE(starting(report(), "health 60s persona ").empty()) << "the flag waits for the next tick to set it";
}

TEST_F(HealthReportFixture, LinesComeInTheReportsOrder) {
    // The readings below switch on one section each, or a few lines of it, so the expected list
    // shows the order of all sections at once. Within a section the channels and strips rise in
    // number.
    now.kinds.channel = {kDrainedKind, kBusSourceKind, 0, 0, 0, 0, 0};
    now.kinds.strip[1] = 1;
    now.kinds.asioActive = true;
    now.kinds.persona[0] = true;
    markKinds();
    now.routeEnabled.at(0, 1) = 1;
    // This route does two things: it prints its own line, as strip6, and it brings out the three
    // lines of bus 1.
    now.routeEnabled.at(1, kEngineFirstBusOutput) = 1;
    now.rack[0].passes = 10;
    drift[0].window.activity = true;
    std::vector<std::string> heads;
    // Cutting at the first colon leaves the tag and the line's head, so the test depends on order
    // and not on values.
    for (const std::string& line : report()) heads.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(heads, (std::vector<std::string>{
                         "[vocari-engine] health 60s clock", "[vocari-engine] health 60s mix",
                         "[vocari-engine] health 60s route ch0->strip1", "[vocari-engine] health 60s route ch1->strip6",
                         "[vocari-engine] health 60s capture ch0", "[vocari-engine] health 60s capture clock ch0",
                         "[vocari-engine] health 60s source ch1", "[vocari-engine] health 60s channel ch0",
                         "[vocari-engine] health 60s channel ch1", "[vocari-engine] health 60s rack ch0",
                         "[vocari-engine] health 60s rack faults ch0", "[vocari-engine] health 60s bus 1",
                         "[vocari-engine] health 60s bus 1 v2", "[vocari-engine] health 60s bus 1 v2 splice",
                         "[vocari-engine] health 60s hw strip1", "[vocari-engine] health 60s asio",
                         "[vocari-engine] health 60s persona ch0", "[vocari-engine] drift summary 60s ch0"}));
}

TEST_F(HealthReportFixture, AnExcursionAcrossAReportCountsInBothSummaries) {
    DriftBegin begin;
    DriftEnd end;
    // The excursion begins at 59000 ms and is still open at 60000, so the first window has 1000 of
    // 60000 ms in it: 1.67 percent.
    for (double t = 0; t <= 60000; t += 10) trackDriftExcursion(drift[2], t, t >= 59000 ? 1500.f : 0.f, 0, 0, begin, end);
    // report() adds 60000 ms itself, which makes its time agree with the last tracked sample.
    nowMs = 0;
    const std::vector<std::string> first = report();
    ASSERT_EQ(starting(first, "drift summary").size(), 1u);
    EXPECT_TRUE(first.back().starts_with("[vocari-engine] drift summary 60s ch2: excursions=1 in_excursion_pct=1.67 "
                                         "max_ppm=1500 max_cushion=0 over_2000ppm=0 clamped=0 significant=1 "))
        << first.back();
    // The excursion runs on past the report and ends at 61010. It began in the earlier window, yet
    // it counts as 1 here as well, because this window also spent time in it. The third report saw
    // no samples and prints no summary.
    for (double t = 60010; t <= 61000; t += 10) trackDriftExcursion(drift[2], t, 1500.f, 0, 0, begin, end);
    trackDriftExcursion(drift[2], 61010, 0.f, 0, 0, begin, end);
    const std::vector<std::string> second = report();
    ASSERT_EQ(starting(second, "drift summary").size(), 1u);
    EXPECT_TRUE(second.back().starts_with("[vocari-engine] drift summary 60s ch2: excursions=1 ")) << second.back();
    EXPECT_TRUE(starting(report(), "drift summary").empty());
}

}  // namespace

}  // namespace health_report_test
