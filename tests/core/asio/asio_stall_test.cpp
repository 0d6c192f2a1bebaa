// A master whose buffer switches stop: each wait for a switch that times out
// mixes nothing but still applies the commands queued meanwhile; after two
// such waits (each on the buffer event alone) the timer paces the mix, the
// master's next switch takes the clock back, and a master the device thread
// had to restart after the stall counts one clock join when its switches
// flow again.
#include <atomic>
#include <string>

#include "engine/core/meters/engine_meters.h"
#include "engine/core/mix/asio_stall_meters.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/health_report.h"
#include "tests/core/asio/asio_engine_fixture.h"

namespace asio_stall_test {

namespace {

std::atomic<uint64_t> fakeNow{0};
uint64_t fakeNowMs() { return fakeNow.load(); }

class AsioStall : public AsioEngineTest {
protected:
    void SetUp() override {
        AsioEngineTest::SetUp();
        fakeNow = 100000;
        engine->asio.nowMs = fakeNowMs;
    }

    // The mic on channel 0 through the master, played on the plain speakers
    // (WASAPI) at output 1, and the master's clock flowing.
    void startFlowing() {
        startDrivenEngine();
        bindMic(0, kAcmeMic);
        engine->setOutputDevice(1, kPlainSpeakers);
        engine->setRoute(0, 1, true);
        ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && outputKind(1) == 1; }));
        for (int i = 0; i < 3; ++i) switchAndPass();
        ASSERT_EQ(clockSource(), MixClockSource::asio);
    }

    uint64_t timeouts() const { return engine->published.health.mix.asioClockTimeouts.read(); }

    // How far each measure of the mic's path has been fed, in frames, each
    // within its own ring: output 1's loudness, the route's loudness and the
    // channel's meter.
    struct Fed {
        uint64_t output, route, channel;
    };
    Fed fed() const {
        const EngineMeters& m = *engine->mix.meters;
        const OutputLoudness& out = m.output[1];
        const RouteLoudness& route = m.route.at(0, 1);
        const MeterWindow& meter = engine->mix.mixSide.strips[0].postFaderMeter;
        return {uint64_t(uint32_t(out.kIndex)) * kLoudnessBlockFrames + out.blockFrames,
                uint64_t(route.index) * kLoudnessBlockFrames + route.blockFrames,
                uint64_t(meter.block) * MeterWindow::kBlockFrames + meter.framesInBlock};
    }
    static uint64_t advance(uint64_t before, uint64_t after, uint64_t ring) { return (after + ring - before) % ring; }
    uint64_t renderPasses() const { return engine->published.health.outputs[1].read(kOutStripWrites); }

    // The line of a minute report that starts with `head`.
    static std::string lineOf(const std::string& report, const std::string& head) {
        const size_t at = report.find(head);
        return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
    }
    // The text after `key=` up to the next space.
    static std::string valueOf(const std::string& line, const std::string& key) {
        const size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return "missing";
        const size_t start = at + key.size() + 2;
        return line.substr(start, line.find(' ', start) - start);
    }
};

TEST_F(AsioStall, TwoTimedOutWaitsHandThePacingToTheTimerUntilTheNextSwitch) {
    startFlowing();
    const uint64_t applied = engine->engineTick();
    engine->setMute(0, true);
    runPass();  // the driver does not switch: the wait times out, nothing is mixed
    EXPECT_EQ(timeouts(), 1u);
    EXPECT_FALSE(engine->mix.mixClock.asio.withholding);
    EXPECT_EQ(engine->engineTick(), applied + 1) << "the stalled pass took the queued commands";
    EXPECT_TRUE(engine->mix.channels[0].muted);
    // The second wait is a whole wait on the buffer event: no timer cuts it short.
    runPass();
    EXPECT_FALSE(context.timerArmed);
    EXPECT_EQ(timeouts(), 2u);
    EXPECT_TRUE(engine->mix.mixClock.asio.withholding);
    EXPECT_EQ(engine->asio.withholdStart.load(), fakeNow.load());

    // The timer paces now, and the WASAPI output is written every pass.
    const uint64_t written = renderPasses();
    for (int i = 0; i < 3; ++i) runPass();
    EXPECT_EQ(clockSource(), MixClockSource::timer);
    EXPECT_EQ(timeouts(), 2u);
    EXPECT_EQ(renderPasses(), written + 3);

    // The next switch takes the clock back in the pass it wakes. No restart
    // raised a notice, so no join is counted.
    switchAndPass();
    EXPECT_EQ(clockSource(), MixClockSource::asio);
    EXPECT_FALSE(engine->mix.mixClock.asio.withholding);
    EXPECT_EQ(engine->asio.withholdStart.load(), 0u);
    EXPECT_EQ(engine->asio.clockJoins.load(), 0u);
}

// Each timed-out wait is a pass of the clock: the minute report counts it
// among the ticks, so the timer's keys stay measured beside it, and its
// lateness, body time and the pair's empty intake are in the window.
TEST_F(AsioStall, TimedOutWaitsAreTicksOfTheClockInTheMinuteReport) {
    startFlowing();
    CounterTable table;
    buildHealthReport(engine.get(), &table, 60.0, 0.0);  // the window starts at the next pass
    const uint64_t passes = engine->mix.mixClock.passNumber;
    switchAndPass();
    runPass();
    runPass();
    ASSERT_EQ(timeouts(), 2u);
    EXPECT_EQ(engine->mix.mixClock.passNumber, passes + 3);
    runPass();
    runPass();
    ASSERT_EQ(clockSource(), MixClockSource::timer);
    const std::string report = buildHealthReport(engine.get(), &table, 60.0, 60000.0);

    const std::string clockLine = lineOf(report, "health 60s clock: ");
    EXPECT_EQ(valueOf(clockLine, "ticks"), "5") << clockLine;
    for (const char* key : {"wake_absorbed_max_ms", "skips", "skipped_frames", "clock_glitches", "tick_ceiling_hits"})
        EXPECT_NE(valueOf(clockLine, key), "-") << key << ": " << clockLine;
    // A timed-out wait came at least its 100 ms late, which the timer absorbed none of.
    EXPECT_GE(std::stod(valueOf(clockLine, "wake_late_max_ms")), 100.0) << clockLine;
    EXPECT_LT(std::stod(valueOf(clockLine, "wake_absorbed_max_ms")), 100.0) << clockLine;

    const std::string mixLine = lineOf(report, "health 60s mix: ");
    EXPECT_EQ(valueOf(mixLine, "ticks"), "5") << mixLine;
    EXPECT_EQ(valueOf(mixLine, "asio_clock_timeouts"), "2") << mixLine;
    EXPECT_GT(std::stod(valueOf(mixLine, "body_max_ms")), 0.0) << mixLine;
    EXPECT_EQ(engine->mix.mixClock.passNumber, passes + 5);
}

// The window of a pair's intake holds the empty pass of a timed-out wait.
TEST_F(AsioStall, ATimedOutWaitAppendsNothingToTheASIOChannel) {
    startFlowing();
    CounterTable table;
    buildHealthReport(engine.get(), &table, 60.0, 0.0);
    switchAndPass();
    switchAndPass();
    runPass();
    ASSERT_EQ(timeouts(), 1u);
    const HealthReadings readings = readHealthReadings(*engine);
    EXPECT_EQ(readings.capture[0].appendedMin, 0u);
    EXPECT_EQ(readings.capture[0].appendedMax, uint32_t(block));
}

TEST_F(AsioStall, TheTimeAStalledWaitLosesReachesTheMetersAsSilence) {
    startFlowing();
    const Fed before = fed();
    runPass();  // times out after a whole wait: at least its 103 ms (4944 frames) since the last tick
    ASSERT_EQ(timeouts(), 1u);
    const Fed after = fed();
    // What the wait lost beyond the previous pass's 128 frames, at most one wait's worth.
    const uint64_t fill = uint64_t(stallFillFrames(int32_t(block)));
    ASSERT_EQ(fill, 4944u);
    const uint64_t outputRing = uint64_t(OutputLoudness::kRing) * kLoudnessBlockFrames;
    const uint64_t routeRing = uint64_t(RouteLoudness::kBlocks) * kLoudnessBlockFrames;
    const uint64_t meterRing = uint64_t(MeterWindow::kBlocks) * MeterWindow::kBlockFrames;
    const uint64_t lost = advance(before.output, after.output, outputRing);
    EXPECT_GE(lost, fill - uint64_t(block));
    EXPECT_LE(lost, fill);
    EXPECT_EQ(advance(before.route, after.route, routeRing), lost);
    EXPECT_EQ(advance(before.channel, after.channel, meterRing), lost);
    EXPECT_TRUE(engine->mix.mixClock.asioStalled);
    EXPECT_EQ(engine->mix.mixClock.pendingMeterFrames, 0);

    // The switch that ends the stall mixes its block and settles the time
    // since the timed-out pass, at most one wait's worth more.
    switchAndPass();
    const Fed resumed = fed();
    const uint64_t next = advance(after.output, resumed.output, outputRing);
    EXPECT_GE(next, uint64_t(block));
    EXPECT_LE(next, uint64_t(block) + fill);
    EXPECT_FALSE(engine->mix.mixClock.asioStalled);
    EXPECT_EQ(engine->mix.mixClock.pendingMeterFrames, int32_t(block));
}

TEST_F(AsioStall, AMasterRestartedAfterTheStallCountsOneClockJoinWhenItsSwitchesFlow) {
    startFlowing();
    runPass();
    runPass();
    ASSERT_TRUE(engine->mix.mixClock.asio.withholding);

    // Two seconds into the hold the device thread restarts the master and raises the notice.
    fakeNow += 2000;
    // The restart counts itself before it raises the notice: wait for the notice.
    ASSERT_TRUE(passUntil([&] { return engine->asio.joinPending.load(); }));
    EXPECT_EQ(engine->asio.asioRestarts.load(), 1u);
    masterName();  // the restart has let go of the device state
    runPass();
    EXPECT_EQ(clockSource(), MixClockSource::timer);
    EXPECT_EQ(engine->asio.clockJoins.load(), 0u);

    // A pass that finds the device state held by the device thread leaves the
    // master unread; the switch is taken by the next pass that reads it.
    switchAndPass();
    ASSERT_TRUE(passUntil([&] { return clockSource() == MixClockSource::asio; }));
    EXPECT_EQ(engine->asio.clockJoins.load(), 1u);
    EXPECT_FALSE(engine->asio.joinPending.load());
    for (int i = 0; i < 3; ++i) switchAndPass();
    EXPECT_EQ(engine->asio.clockJoins.load(), 1u);
}

}  // namespace

}  // namespace asio_stall_test
