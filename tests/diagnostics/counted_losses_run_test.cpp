// Losses made to happen on the simulated machine while an engine runs on the
// manual clock (a bus-source channel playing a tone into a bus): each shows
// as a number in the minute report where it showed "-", moves its levels
// member, and reaches the drop watch as the kind and cause it is.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bus_protocol.h"
#include "engine/diagnostics/health_report.h"
#include "engine/server/drop_watch_host.h"
#include "engine/server/engine_server.h"
#include "engine/devices/device_side.h"
#include "engine/server/levels_message.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/lane_player.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/machine_sleep.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/impulse_timing.h"
#include "tests/support/output_capture.h"

namespace counted_losses_run_test {

namespace {

constexpr uint32_t kChannel = 1;
constexpr uint32_t kBusOutput = 8;  // bus 2
constexpr uint32_t kErrorGenFailure = 31;

// One engine with its server, a tone played into source lane 0 and that
// source on channel 1, routed to bus 2 and the speakers; the drop watch asked for.
class LossRun {
public:
    // With `levelThread` the server's own level thread ticks, on real sleeps;
    // otherwise the test ticks after each pass.
    explicit LossRun(bool levelThread = false) : ticking(!levelThread), player(0, SourceSpec{"sine", 1000.0, 0.5, ""}, 48000, 0.0) {
        engine = EngineSimTest::newEngine();
        engine->start(true);
        EXPECT_EQ(engine->bindBusSource(kChannel, virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0), 0);
        engine->setRoute(kChannel, kBusOutput, true);
        engine->setOutputDevice(0, impulse_timing::kSpeakers);
        engine->setRoute(kChannel, 0, true);
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                                R"({"type":"no_asio"})", engine.get());
        server->diagnosticOutput.sink = [](bool, const std::string&) {};
        // Long after the engine started, so nothing settles for that reason.
        server->streamWatch->engineStartMs -= 60'000;
        server->dropWatchPending.store(true);
        if (levelThread) {
            EXPECT_TRUE(server->start());
        }
    }
    ~LossRun() {
        EngineSimTest::stopOnManualClock(*engine);
        server->stop();
        server.reset();
        engine.reset();
    }

    // Passes as the level thread would follow them: the player keeps the lane
    // ahead, the monitor and drop watch tick after each.
    void run(int passes) {
        for (int i = 0; i < passes; ++i) {
            const uint64_t passes = engine->mixPassCount();
            EngineSimTest::tick();
            ASSERT_GT(engine->mixPassCount(), passes);
            player.pump();
            if (ticking) levelTick();
        }
    }
    void levelTick() {
        server->monitorTick("timer", "", 480);
        MeterLevels meters;
        MixStatus status;
        engine->takeInputMeters(meters);
        engine->copyMixStatus(status);
        dropWatchTick(*server, meters, status);
    }
    std::string report() { return buildHealthReport(engine.get(), server->counterTable.get(), 60.0, 0.0); }
    std::string levels() {
        LevelsTickInputs tick;
        tick.routes = engine->routeCounters();
        std::string text;
        AsioDriverStatus asio;
        appendLevelsPrefix(text, *engine, tick, asio);
        return text;
    }

    bool ticking = true;
    LanePlayer player;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
};

// The number after `key` in `text`, or -1 when it is "-" or missing.
long long numberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    const char* start = text.c_str() + at + key.size();
    char* end = nullptr;
    const long long value = std::strtoll(start, &end, 10);
    return end == start ? -1 : value;
}

class CountedLossesRun : public EngineSimTest {
protected:
    void TearDown() override {
        clearMachineSleep();
        clearFailures();
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }
};

struct LossCase {
    const char* what;
    std::function<void(LossRun&)> happen;
    const char* reportLine;   // the head of the line that must show the loss
    const char* reportKey;    // its key, which must read a number above 0
    const char* levelsKey;    // the levels member that must move, or nullptr
    const char* dropText;     // what the drop watch's line must name
};

TEST_F(CountedLossesRun, EachLossIsCountedWhereAUserSeesIt) {
    ManualClock clock;
    // The source's audio stops reaching the channel for a tenth of a second.
    const auto refuseReads = [](LossRun& r) {
        injectRequestError(READ_LANE, kErrorGenFailure);
        r.run(10);
        injectRequestError(READ_LANE, 0);
    };
    // The speakers refuse the buffers of three passes.
    const auto refuseBuffers = [](LossRun& r) {
        FailureSpec failure;
        failure.call = "IAudioRenderClient::GetBuffer";
        failure.endpoint = impulse_timing::kSpeakers;
        failure.count = 3;
        ASSERT_EQ(injectFailure(failure), "");
        r.run(5);
    };
    // The speakers are unplugged under the engine and plugged back in: the
    // device thread closes them and opens them again.
    const auto unplugSpeakers = [](LossRun& r) {
        const auto& speakers = r.engine->handOver.streams.outputs[0];
        ASSERT_EQ(setEndpointState(impulse_timing::kSpeakers, DEVICE_STATE_UNPLUGGED), "");
        ASSERT_TRUE(EngineSimTest::tickUntil([&] { return !speakers.active.load(); }));
        ASSERT_EQ(setEndpointState(impulse_timing::kSpeakers, DEVICE_STATE_ACTIVE), "");
        ASSERT_TRUE(EngineSimTest::adoptStreams(*r.engine, {}, {0}));
    };
    // The mix thread wakes 60 ms late: the speakers play out what they held
    // and run dry before the next pass writes.
    const auto wakeLate = [](LossRun& r) {
        ASSERT_TRUE(EngineSimTest::latePass(*r.engine, 60));
        r.levelTick();
    };
    const LossCase cases[] = {
        {"the speakers are unplugged", unplugSpeakers, "health 60s hw strip0: ", "padding_fail_skips=", nullptr,
         "output_drop strip0 x"},
        {"the speakers run dry", wakeLate, "health 60s hw strip0: ", "device_dry_ticks=", nullptr,
         "output_drop strip0 x"},
        {"the speakers refuse a buffer", refuseBuffers, "health 60s hw strip0: ", "getbuffer_drops=", nullptr,
         "output_drop strip0 x"},
        {"the driver refuses the source's lane reads", refuseReads,
         "health 60s source ch1: ", "read_fails=", "\"driver_read_fails\":", "input_lost ch1 x"},
        {"the route sounding when its source gave out", refuseReads,
         "health 60s route ch1->strip8: ", "zero_fills=", "\"input_zero_fills\":", "zero_fill ch1->strip8 x"},
        {"the route overrun when its source came back", refuseReads, "health 60s route ch1->strip8: ", "snaps=",
         "\"safety_snaps\":", "safety_snap ch1->strip8 x"},
        {"the route waiting for its source", refuseReads,
         "health 60s route ch1->strip8: ", "withheld_ticks=", nullptr, "withheld_tick ch1->strip8 x"},
        {"the machine is too busy to wake the mix thread on time", wakeLate, "health 60s clock: ", "skips=", nullptr,
         "mix_stall x1"},
        {"the machine sleeps and wakes",
         [](LossRun& r) {
             simulateMachineSleep(1500);
             r.run(2);
             ASSERT_TRUE(EngineSimTest::latePass(*r.engine, 60));
             r.levelTick();
         },
         "health 60s clock: ", "skips=", nullptr, "mix_stall x1 (settling: wake)"},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.what);
        size_t lineStart = 0;  // the drop watch's lines from the loss on
        OutputCapture capture;
        {
            LossRun run;
            ASSERT_TRUE(firstPass(*run.engine));
            ASSERT_TRUE(adoptStreams(*run.engine, {}, {0}));
            run.player.pump();
            ASSERT_NO_FATAL_FAILURE(run.run(200));  // the tone plays steadily: nothing lost yet
            const std::string before = run.report();
            const std::string levelsBefore = c.levelsKey ? run.levels() : "";
            lineStart = capture.out().size();
            ASSERT_NO_FATAL_FAILURE(c.happen(run));
            ASSERT_NO_FATAL_FAILURE(run.run(150));  // the drop watch reports at most once a second

            const std::string after = run.report();
            const size_t line = after.find(c.reportLine);
            ASSERT_NE(line, std::string::npos) << after;
            const std::string text = after.substr(line, after.find('\n', line) - line);
            EXPECT_GT(numberAfter(text, c.reportKey), 0) << text << "\nbefore:\n" << before;
            if (c.levelsKey) {
                EXPECT_EQ(numberAfter(levelsBefore, c.levelsKey), 0) << levelsBefore;
                EXPECT_GT(numberAfter(run.levels(), c.levelsKey), 0) << run.levels();
            }
        }
        const std::string out = capture.out().substr(lineStart);
        EXPECT_NE(out.find(c.dropText), std::string::npos) << out;
    }
}

// The level thread's own lines: once a second it names the channels whose
// audio was withheld and left silent since the second before.
TEST_F(CountedLossesRun, ALostSourceIsNamedInTheWithheldAndDiscontinuityLines) {
    ManualClock clock;
    OutputCapture capture;
    LossRun run(true);
    ASSERT_TRUE(firstPass(*run.engine));
    ASSERT_TRUE(adoptStreams(*run.engine, {}, {0}));
    run.player.pump();
    ASSERT_NO_FATAL_FAILURE(run.run(300));
    const auto lines = [&](const std::string& head) {
        std::vector<std::string> found;
        const std::string out = capture.out();
        for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1))
            found.push_back(out.substr(at, out.find('\n', at) - at));
        return found;
    };
    const size_t withheldBefore = lines("[vocari-engine] audio withheld: ").size();
    const size_t discontinuityBefore = lines("[vocari-engine] audio discontinuity: ").size();
    injectRequestError(READ_LANE, kErrorGenFailure);
    ASSERT_NO_FATAL_FAILURE(run.run(10));
    injectRequestError(READ_LANE, 0);
    // The lines come on the level thread's first tick a second after its last.
    for (int second = 0; second < 3; ++second) {
        ASSERT_NO_FATAL_FAILURE(run.run(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waitFor([&] { return lines("[vocari-engine] audio withheld: ").size() > withheldBefore; }))
        << capture.out();
    const auto namedAfter = [&](const std::string& head, size_t before, const std::string& part) {
        const std::vector<std::string> found = lines(head);
        for (size_t i = before; i < found.size(); ++i)
            if (found[i].find(part) != std::string::npos) return true;
        return false;
    };
    // The passes the reads stopped on waited for a source short of them.
    EXPECT_TRUE(namedAfter("[vocari-engine] audio withheld: ", withheldBefore, " ch1.short+")) << capture.out();
    // The channel went silent while its routes sounded.
    EXPECT_TRUE(namedAfter("[vocari-engine] audio discontinuity: ", discontinuityBefore, "), on ch1+"))
        << capture.out();
}

}  // namespace

}  // namespace counted_losses_run_test
