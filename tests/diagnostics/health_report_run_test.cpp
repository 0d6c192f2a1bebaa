// A running engine on the manual clock with the monitor tick called after
// every pass, as the level thread does: one report per minute of the clock,
// with a bus-source channel routed to a bus, and the fixed lines once the
// mix thread has stopped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/server/engine_server.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/lane_player.h"
#include "platform/sim/sim_machine.h"
#include "tests/core/engine_sim_fixture.h"

namespace health_report_run_test {

namespace {

constexpr uint32_t kChannel = 1;
constexpr uint32_t kBusOutput = 8;  // bus 3
constexpr int kPassesPerMinute = 6000;

class HealthReportRun : public EngineSimTest {
protected:
    void TearDown() override {
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }

    // The reports printed so far, each one write of many lines.
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const std::string& text : printed)
            if (text.starts_with("[vocari-engine] health 60s clock: ")) out.push_back(text);
        return out;
    }
    static std::string lineOf(const std::string& report, const std::string& head) {
        const size_t at = report.find("[vocari-engine] " + head);
        if (at == std::string::npos) return {};
        return report.substr(at, report.find('\n', at) - at);
    }

    std::vector<std::string> printed;
};

TEST_F(HealthReportRun, AMinuteOfTheTimerClockGivesOneReportAndAStoppedMixTheFixedLines) {
    ManualClock clock;
    LanePlayer player(0, SourceSpec{"sine", 1000.0, 0.5, ""}, 48000, 0.0);
    auto engine = newEngine();
    testing::internal::CaptureStdout();
    engine->start(true);
    ASSERT_EQ(engine->bindBusSource(kChannel, virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0), 0);
    engine->setRoute(kChannel, kBusOutput, true);
    auto server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                                 R"({"type":"no_asio"})", engine.get());
    testing::internal::GetCapturedStdout();
    server->diagnosticOutput.sink = [this](bool, const std::string& text) { printed.push_back(text); };
    auto tick = [&] { server->monitorTick("timer", "", 480); };

    ASSERT_TRUE(firstPass(*engine));
    player.pump();
    tick();  // the report's minute starts here
    for (int pass = 1; pass <= 2 * kPassesPerMinute; ++pass) {
        ASSERT_TRUE(nextPass(*engine)) << pass;
        player.pump();
        tick();
        ASSERT_EQ(reports().size(), size_t(pass / kPassesPerMinute)) << "at pass " << pass;
    }
    const std::string report = reports().front();
    const std::string clockLine = lineOf(report, "health 60s clock: ");
    const std::string mixLine = lineOf(report, "health 60s mix: ");
    const long ticks = std::strtol(clockLine.c_str() + clockLine.find("ticks=") + 6, nullptr, 10);
    EXPECT_NEAR(ticks, kPassesPerMinute, 2) << clockLine;
    EXPECT_TRUE(clockLine.ends_with(" skips=0 skipped_frames=0 clock_glitches=0 tick_ceiling_hits=0")) << clockLine;
    EXPECT_TRUE(mixLine.starts_with("[vocari-engine] health 60s mix: ticks=" + std::to_string(ticks) + " ")) << mixLine;
    EXPECT_TRUE(mixLine.ends_with(" heals=0 heal_max_ms=- asio_clock_timeouts=- telemetry_drops=0")) << mixLine;

    EXPECT_NE(lineOf(report, "health 60s source ch1: read_fails=0 reseeds=0 bytes_per_s="), "") << report;
    EXPECT_NE(lineOf(report, "health 60s channel ch1: samples="), "") << report;
    EXPECT_NE(lineOf(report, "health 60s route ch1->strip8: "), "") << report;
    EXPECT_TRUE(lineOf(report, "health 60s bus 3: write_fails=0 ").find(" frames_per_s=") != std::string::npos)
        << report;

    // The second minute runs steadily: the lane delivered one 48 kHz stereo frame per frame of the clock.
    EXPECT_EQ(lineOf(reports()[1], "health 60s source ch1: "),
              "[vocari-engine] health 60s source ch1: read_fails=0 reseeds=0 bytes_per_s=384000 zero_advance_ticks=0 "
              "partial_frame_reads=0")
        << reports()[1];

    stopOnManualClock(*engine);
    // The next window takes the passes made while stopping; the one after has none.
    for (int minute = 0; minute < 2; ++minute)
        for (int step = 0; step < 600; ++step) {
            TestClock::advance(10 * kPassTicks);
            tick();
        }
    ASSERT_EQ(reports().size(), 4u);
    const std::string stopped = reports().back();
    EXPECT_TRUE(stopped.starts_with(
        "[vocari-engine] health 60s clock: ticks=0 wake_late_max_ms=- wake_absorbed_max_ms=- skips=- "
        "skipped_frames=- clock_glitches=- tick_ceiling_hits=-\n"
        "[vocari-engine] health 60s mix: ticks=0 body_max_ms=- body_over_10ms=- cmd_drain_max_ms=- heals=- "
        "heal_max_ms=- asio_clock_timeouts=- telemetry_drops=-\n"))
        << stopped;

    server->stop();
    server.reset();
    engine.reset();
}

}  // namespace

}  // namespace health_report_run_test
