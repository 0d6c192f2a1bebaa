// What the inputs, the bus limiter and the racks count, made to happen on the
// simulated machine while an engine runs on the manual clock: the USB
// microphone on channel 0 (to the speakers and bus 1) and a tone on source
// lane 0 on channel 1 (to bus 2, through one gain node). Each event shows as
// a number in the minute report where the window before showed "-" or
// nothing, and reaches the drop watch as the kind it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "engine/diagnostics/health_report.h"
#include "engine/server/drop_watch_host.h"
#include "engine/server/engine_server.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/lane_player.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/mmcss_faults.h"
#include "platform/sim/sim_machine.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/impulse_timing.h"
#include "tests/support/output_capture.h"

namespace counted_inputs_run_test {

namespace {

constexpr uint32_t kMic = 0;
constexpr uint32_t kSource = 1;
constexpr uint32_t kMicBus = 6;     // bus 1
constexpr uint32_t kSourceBus = 7;  // bus 2
constexpr uint16_t kGainNodeType = 9;
constexpr uint32_t kGainNode = 1;

class InputsRun {
public:
    InputsRun() : player(0, SourceSpec{"sine", 1000.0, 0.5, ""}, 48000, 0.0) {
        engine = EngineSimTest::newEngine();
        engine->start(true);
        EXPECT_EQ(engine->bindBusSource(kMic, impulse_timing::kUsbMic, false, -1, 0), 0);
        engine->setOutputDevice(0, impulse_timing::kSpeakers);
        engine->setRoute(kMic, 0, true);
        engine->setRoute(kMic, kMicBus, true);
        EXPECT_EQ(engine->bindBusSource(kSource, virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0), 0);
        engine->setRoute(kSource, kSourceBus, true);
        engine->addDspNode(int32_t(kSource), kGainNodeType, kGainNode, 0, false);
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                                R"({"type":"no_asio"})", engine.get());
        server->diagnosticOutput.sink = [](bool, const std::string&) {};
        // Long after the engine started, so nothing settles for that reason.
        server->streamWatch->engineStartMs -= 60'000;
        server->dropWatchPending.store(true);
    }
    ~InputsRun() {
        EngineSimTest::stopOnManualClock(*engine);
        server->stop();
        server.reset();
        engine.reset();
    }

    // The streams open and the tone plays ahead of the lane's reader.
    bool begin() {
        if (!EngineSimTest::firstPass(*engine) || !EngineSimTest::adoptStreams(*engine, {kMic}, {0})) return false;
        player.pump();
        return true;
    }
    // Passes as the level thread follows them: the monitor and drop watch tick after each.
    void run(int passes) {
        for (int i = 0; i < passes; ++i) {
            const uint64_t before = engine->mixPassCount();
            EngineSimTest::tick();
            ASSERT_GT(engine->mixPassCount(), before);
            player.pump();
            server->monitorTick("timer", "", 480);
            MeterLevels meters;
            MixStatus status;
            engine->takeInputMeters(meters);
            engine->copyMixStatus(status);
            dropWatchTick(*server, meters, status);
        }
    }
    std::string report() { return buildHealthReport(engine.get(), server->counterTable.get(), 60.0, 0.0); }

    LanePlayer player;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
};

// The line of `report` that starts with `head`, or "" when it has none.
std::string lineOf(const std::string& report, const std::string& head) {
    const size_t at = report.find(head);
    if (at == std::string::npos) return {};
    return report.substr(at, report.find('\n', at) - at);
}

// The value after `key` in `line`: its text up to the next blank.
std::string valueOf(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key);
    if (at == std::string::npos) return {};
    const size_t start = at + 1 + key.size();
    return line.substr(start, line.find(' ', start) - start);
}

bool isNumber(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0';
}

class CountedInputsRun : public EngineSimTest {
protected:
    void TearDown() override {
        clearFailures();
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }
};

struct InputEvent {
    const char* what;
    std::function<void(InputsRun&)> happen;
    const char* reportLine;  // the head of the line that shows it
    const char* reportKey;   // its key, which reads a number after the event
    bool aboveZero;          // the number is above 0 (else: any number where the window before had "-")
    const char* dropText;    // what the drop watch's line names, or nullptr
};

TEST_F(CountedInputsRun, EachEventShowsWhereItsUserLooks) {
    ManualClock clock;
    // The microphone loses the audio of 100 of its periods (a third of a
    // second at its 3 ms), and its next packet says so.
    const auto micGlitch = [](InputsRun& r) {
        ASSERT_EQ(injectGlitch(impulse_timing::kUsbMic, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 100), "");
        r.run(40);
    };
    const InputEvent events[] = {
        {"the microphone's packets flag lost audio", micGlitch, "health 60s capture ch0: ", "discontinuity_flags=",
         true, "input_lost ch0 x"},
        {"the microphone's clock line counts them", micGlitch, "health 60s capture clock ch0: ",
         "discontinuity_pct=", true, nullptr},
        {"the microphone's input starts its drift lock over", micGlitch, "health 60s capture ch0: ", "reprimes=",
         true, nullptr},
        {"the tone is pushed into bus 2's limiter",
         [](InputsRun& r) {
             r.engine->setOutputVolume(kSourceBus, 3.98f);
             r.run(20);
         },
         "health 60s bus 2: ", "limiter_engaged_pct=", true, nullptr},
        {"the gain node is bypassed",
         [](InputsRun& r) {
             r.engine->setNodeBypass(kSource, kGainNode, true);
             r.run(5);
         },
         "health 60s rack faults ch1: ", "bypass_clamps=", false, nullptr},
    };
    for (const InputEvent& e : events) {
        SCOPED_TRACE(e.what);
        // The reports and the drop watch's lines, judged once the console is back.
        std::string before, after, dropLines;
        bool ran = false;
        {
            OutputCapture capture;
            InputsRun run;
            if (run.begin()) {
                run.run(200);  // everything plays steadily: nothing lost yet
                before = run.report();
                const size_t linesBefore = capture.out().size();
                e.happen(run);
                run.run(150);  // the drop watch reports at most once a second
                after = run.report();
                dropLines = capture.out().substr(linesBefore);
                ran = true;
            }
        }
        ASSERT_TRUE(ran);
        const std::string shownBefore = valueOf(lineOf(before, e.reportLine), e.reportKey);
        if (e.aboveZero)
            EXPECT_TRUE(!isNumber(shownBefore) || std::strtod(shownBefore.c_str(), nullptr) == 0.0) << before;
        else
            EXPECT_EQ(shownBefore, "-") << before;
        const std::string line = lineOf(after, e.reportLine);
        const std::string shown = valueOf(line, e.reportKey);
        EXPECT_TRUE(isNumber(shown)) << line << "\n" << after;
        if (e.aboveZero) {
            EXPECT_GT(std::strtod(shown.c_str(), nullptr), 0.0) << line;
        }
        if (e.dropText) {
            EXPECT_NE(dropLines.find(e.dropText), std::string::npos) << dropLines;
        }
    }
}

// Half a minute of a microphone whose clock runs 50 ppm fast and whose drain
// thread could not join the "Pro Audio" task, beside the tone: every key of
// the input lines is a number where its measurement ran, even at 0, and "-"
// only where nothing of its kind was there.
TEST_F(CountedInputsRun, AReportOfAMicAndASourcePrintsWhatTheWindowMeasured) {
    ManualClock clock;
    ASSERT_EQ(setEndpointClockError(impulse_timing::kUsbMic, 50.0), "");
    injectMmcssFailure(ERROR_ACCESS_DENIED);
    InputsRun run;
    ASSERT_TRUE(run.begin());
    ASSERT_NO_FATAL_FAILURE(run.run(100));
    run.report();  // the window starts once the streams run
    ASSERT_NO_FATAL_FAILURE(run.run(3000));
    const std::string report = run.report();

    const std::string capture = lineOf(report, "health 60s capture ch0: ");
    for (const char* key : {"appended_min=", "appended_max=", "ring_fill_max=", "overrun_frames=", "clipped_samples=",
                            "clipped_pct="})
        EXPECT_TRUE(isNumber(valueOf(capture, key))) << key << " in " << capture;
    EXPECT_GT(std::strtoll(valueOf(capture, "appended_max=").c_str(), nullptr, 10), 0) << capture;
    EXPECT_EQ(valueOf(capture, "discontinuity_flags="), "0") << capture;
    EXPECT_EQ(valueOf(capture, "reprimes="), "0") << capture;
    EXPECT_EQ(valueOf(capture, "oversize_packet_frames="), "0") << capture;
    EXPECT_EQ(valueOf(capture, "drain_mmcss_fallback="), "1") << capture;
    EXPECT_TRUE(capture.ends_with(" asio_ring_drop_frames=- asio_pair_skew_frames=- asio_pair_offset_max=-"))
        << capture;

    const std::string clockLine = lineOf(report, "health 60s capture clock ch0: ");
    EXPECT_GT(std::strtoll(valueOf(clockLine, "packets=").c_str(), nullptr, 10), 2900) << clockLine;
    EXPECT_NEAR(std::strtod(valueOf(clockLine, "position_ppm=").c_str(), nullptr), 50.0, 3.0) << clockLine;
    EXPECT_EQ(valueOf(clockLine, "position_ppm=").front(), '+') << clockLine;
    EXPECT_EQ(valueOf(clockLine, "gaps="), "0") << clockLine;
    EXPECT_EQ(valueOf(clockLine, "overlaps="), "0") << clockLine;
    EXPECT_EQ(valueOf(clockLine, "discontinuity_pct="), "0.00") << clockLine;

    EXPECT_EQ(lineOf(report, "health 60s capture ch1: "), "") << "a bus source is no capture";
    const std::string source = lineOf(report, "health 60s source ch1: ");
    EXPECT_TRUE(source.ends_with(" zero_advance_ticks=0 partial_frame_reads=0")) << source;
    for (const char* bus : {"health 60s bus 1: ", "health 60s bus 2: "})
        EXPECT_EQ(valueOf(lineOf(report, bus), "limiter_engaged_pct="), "0.00") << report;
    // The gain node ran all window, its bypass never moved.
    const std::string rackFaults = lineOf(report, "health 60s rack faults ch1: ");
    EXPECT_EQ(valueOf(rackFaults, "bypass_clamps="), "-") << rackFaults;
    EXPECT_TRUE(isNumber(valueOf(rackFaults, "sanitized_samples="))) << rackFaults;
}

}  // namespace

}  // namespace counted_inputs_run_test
