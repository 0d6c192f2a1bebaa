// An ASIO interface's speakers, fed by its microphone, while the driver plays
// buffers the mix thread did not fill: the minute report's hardware strip line
// and the drop watch show the underruns the driver played as zeros.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/meters/drop_watch_snapshot.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/drop_sites.h"
#include "engine/diagnostics/health_report.h"
#include "tests/core/asio/asio_engine_fixture.h"

namespace asio_output_losses_run_test {

namespace {

// The hardware strip 0 line of a minute report, with its areas marked first.
std::string stripLine(AudioEngine& engine, CounterTable& table) {
    markHealthAreas(engine, table);
    const std::string report = buildHealthReport(&engine, &table, 60.0, 0.0);
    const std::string head = "health 60s hw strip0: ";
    const size_t at = report.find(head);
    return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
}

// The value after `key`, or -1 when it reads "-" or is missing.
double valueAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key);
    if (at == std::string::npos) return -1;
    const char* start = line.c_str() + at + key.size() + 1;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    return end == start ? -1 : value;
}

class AsioOutputLosses : public AsioEngineTest {};

TEST_F(AsioOutputLosses, BuffersTheDriverPlaysUnfilledAreUnderrunsOfTheStrip) {
    startDrivenEngine();
    bindMic(0, kAcmeMic);
    engine->setOutputDevice(0, kAcmeSpeakers);
    engine->setRoute(0, 0, true);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && outputKind(0) == 2; }));
    for (int i = 0; i < 40; ++i) switchAndPass();  // the pair plays whole buffers

    CounterTable table;
    const std::string before = stripLine(*engine, table);
    EXPECT_EQ(valueAfter(before, "asio_out_underrun_frames="), 0) << before;
    EXPECT_EQ(valueAfter(before, "asio_out_zero_fills_per_min="), 0) << before;
    DropWatchSnapshot was;
    engine->snapshotDropCounters(was);

    // Three switches go by while the mix thread is away: the driver plays the
    // one buffer it was given, then two of zeros.
    // Counting them allocates nothing on the mix path.
    AllocAuditTarget audit;
    engine->mix.passAudit = &audit;
    ASSERT_EQ(stepSimAsioDriver(kAcmeDriver, 3), 3);
    runPass();
    for (int i = 0; i < 5; ++i) switchAndPass();
    engine->mix.passAudit = nullptr;
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_EQ(audit.scopes.load(), 6u);

    const std::string after = stripLine(*engine, table);
    EXPECT_EQ(valueAfter(after, "asio_out_underrun_frames="), 2 * block) << after;
    EXPECT_GT(valueAfter(after, "asio_out_zero_fills_per_min="), 0) << after;
    EXPECT_GE(valueAfter(after, "asio_out_depth_max="), 0) << after;
    EXPECT_GE(valueAfter(after, "limiter_engaged_pct="), 0) << after;

    DropWatchSnapshot now;
    engine->snapshotDropCounters(now);
    std::vector<DropSite> sites;
    diffDropSites(was, now, sites);
    bool stripDropped = false;
    for (const DropSite& site : sites) stripDropped = stripDropped || (site.kind == kDropOutputDrop && site.strip == 0);
    EXPECT_TRUE(stripDropped);
}

}  // namespace

}  // namespace asio_output_losses_run_test
