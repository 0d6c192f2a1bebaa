// The minute report of an engine running a microphone and a tone on the
// manual clock: its input lines print a number wherever their measurement ran,
// even at 0, and "-" only where nothing of its kind was there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/sim/machine_control.h"
#include "platform/sim/mmcss_faults.h"
#include "platform/sim/sim_machine.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/diagnostics/counted_run.h"
#include "tests/support/impulse_timing.h"

namespace counted_inputs_run_test {

namespace {

using namespace counted_run;

class InputsReportRun : public EngineSimTest {
protected:
    void TearDown() override {
        clearFailures();
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }
};

// Half a minute of a microphone whose clock runs 50 ppm fast and whose drain
// thread could not join the "Pro Audio" task, speaking through an AI voice,
// beside the tone: every key of
// the input lines is a number where its measurement ran, even at 0, and "-"
// only where nothing of its kind was there.
TEST_F(InputsReportRun, AReportOfAMicAndASourcePrintsWhatTheWindowMeasured) {
    ManualClock clock;
    ASSERT_EQ(setEndpointClockError(impulse_timing::kUsbMic, 50.0), "");
    injectMmcssFailure(ERROR_ACCESS_DENIED);
    CountedRun run;
    ASSERT_TRUE(run.begin());
    ASSERT_NO_FATAL_FAILURE(putPacedVoice(run, kMic));
    ASSERT_NO_FATAL_FAILURE(run.run(100));
    run.report();  // the window starts once the streams run
    ASSERT_NO_FATAL_FAILURE(run.run(3000));
    const std::string report = run.report();

    const std::string capture = lineOf(report, "health 60s capture ch0: ");
    for (const char* key : {"appended_min=", "appended_max=", "ring_fill_max=", "overrun_frames=", "clipped_samples=",
                            "clipped_pct="})
        EXPECT_TRUE(isNumber(valueOf(capture, key))) << key << " in " << capture;
    const long long appendedMax = std::strtoll(valueOf(capture, "appended_max=").c_str(), nullptr, 10);
    EXPECT_GT(appendedMax, 0) << capture;
    // The drain's ring holds what the next pass takes from it, in frames as
    // appended_max counts them (give or take the drift resampler's frame).
    EXPECT_LE(std::strtoll(valueOf(capture, "ring_fill_max=").c_str(), nullptr, 10), appendedMax + 16) << capture;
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
    // The voice kept converting and never fell behind; no block was
    // running when the report was taken.
    const std::string voice = lineOf(report, "health 60s persona ch0: ");
    for (const char* key : {"underruns=", "underrun_frames=", "catchup_drops=", "catchup_dropped_frames=",
                            "output_dropped_frames=", "input_dropped_frames="})
        EXPECT_EQ(valueOf(voice, key), "0") << key << " in " << voice;
    EXPECT_EQ(valueOf(voice, "block_max_ms="), "1.0") << voice;
    EXPECT_EQ(valueOf(voice, "block_mean_ms="), "1.0") << voice;
    EXPECT_GT(std::strtoll(valueOf(voice, "blocks=").c_str(), nullptr, 10), 0) << voice;
    EXPECT_EQ(valueOf(voice, "block_running_ms="), "-") << voice;
    EXPECT_TRUE(isNumber(valueOf(voice, "sanitized_samples="))) << voice;
    EXPECT_EQ(lineOf(report, "health 60s persona ch1: "), "") << "no voice on the tone's channel";
    const std::string rackFaults = lineOf(report, "health 60s rack faults ch1: ");
    EXPECT_EQ(valueOf(rackFaults, "bypass_clamps="), "-") << rackFaults;
    EXPECT_TRUE(isNumber(valueOf(rackFaults, "sanitized_samples="))) << rackFaults;
}

}  // namespace

}  // namespace counted_inputs_run_test
