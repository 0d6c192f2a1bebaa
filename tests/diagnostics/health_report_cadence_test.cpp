// When the monitor tick prints the report: a full minute after the first
// tick or the previous report, never earlier, and each report in one write.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/diagnostic_output.h"
#include "engine/diagnostics/health_report.h"

namespace health_report_cadence_test {

namespace {

// Nanoseconds in a millisecond; the monitor's times are in nanoseconds while the test counts in
// milliseconds.
constexpr int64_t kMsNs = 1000000;

TEST(HealthReportCadence, AReportFallsDueAfterAFullMinute) {
    AudioEngine engine({}, {}, {});
    auto table = std::make_unique<CounterTable>();
    std::vector<std::string> writes;
    const DiagnosticOutput output{[&](bool toErr, const std::string& text) {
        EXPECT_FALSE(toErr);
        writes.push_back(text);
    }};
    // A minute's worth of clock time is not enough by itself: until `started` is set there is no
    // first tick to measure from.
    reportHealthWhenDue(engine, *table, 60000 * kMsNs, output);
    EXPECT_TRUE(writes.empty()) << "no report before the first monitor tick";

    table->monitor.started = true;
    // The last report time begins at the first tick, 5 ms, so the first report falls due at 60005
    // ms and the call at 60004 ms must stay silent.
    table->monitor.firstTickNs = table->monitor.lastReportNs = 5 * kMsNs;
    reportHealthWhenDue(engine, *table, (5 + 59999) * kMsNs, output);
    EXPECT_TRUE(writes.empty());
    reportHealthWhenDue(engine, *table, (5 + 60000) * kMsNs, output);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].starts_with("[vocari-engine] health 60s clock: ticks=0 ")) << writes[0];
    EXPECT_TRUE(writes[0].ends_with(" telemetry_drops=-")) << "the write adds the last line end";
    // The minute restarts from the report just printed, which puts the next one at 120005 ms; the
    // check one millisecond before that finds nothing new.
    EXPECT_EQ(table->monitor.lastReportNs, (5 + 60000) * kMsNs);
    EXPECT_EQ(engine.published.health.windowGeneration.load(), 1u) << "the engine starts its next window";

    reportHealthWhenDue(engine, *table, (5 + 60000 + 59999) * kMsNs, output);
    EXPECT_EQ(writes.size(), 1u);
    reportHealthWhenDue(engine, *table, (5 + 120000) * kMsNs, output);
    EXPECT_EQ(writes.size(), 2u);
}

TEST(HealthReportCadence, WithoutAnEngineOrTableTheReportIsEmpty) {
    auto table = std::make_unique<CounterTable>();
    // Either pointer may be null, and the result is then an empty text, not a report full of
    // dashes.
    EXPECT_EQ(buildHealthReport(nullptr, table.get(), 60.0, 60000.0), "");
    AudioEngine engine({}, {}, {});
    EXPECT_EQ(buildHealthReport(&engine, nullptr, 60.0, 60000.0), "");
}

}  // namespace

}  // namespace health_report_cadence_test
