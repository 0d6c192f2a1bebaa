// The health report's line builders: each key's value or "-", byte for byte.
#include <gtest/gtest.h>

#include "engine/diagnostics/health_lines_bus.h"
#include "engine/diagnostics/health_lines_capture.h"
#include "engine/diagnostics/health_lines_clock.h"
#include "engine/diagnostics/health_lines_mix_path.h"
#include "engine/diagnostics/health_lines_sources.h"

namespace health_lines_test {

// The tick count alone decides: with 0 ticks the remaining keys are dashes even though the
// arguments hold non-zero values. A dash means not measured, which a printed 0 would hide.
TEST(HealthLines, AWindowWithoutPassesGivesTheFixedClockAndMixLines) {
    EXPECT_EQ(healthLineClock(0, 3.0, true, 3.0, 1, 2, 3, 4),
              "health 60s clock: ticks=0 wake_late_max_ms=- wake_absorbed_max_ms=- skips=- skipped_frames=- "
              "clock_glitches=- tick_ceiling_hits=-");
    EXPECT_EQ(healthLineMix(0, 3.0, 1, 2.0, 3, true, 4.0, true, 5, 6),
              "health 60s mix: ticks=0 body_max_ms=- body_over_10ms=- cmd_drain_max_ms=- heals=- heal_max_ms=- "
              "asio_clock_timeouts=- telemetry_drops=-");
}

TEST(HealthLines, ClockAndMixLinesDashWhatTheirClockDidNotMeasure) {
    EXPECT_EQ(healthLineClock(6000, 1.37, true, 1.37, 0, 0, 0, 0),
              "health 60s clock: ticks=6000 wake_late_max_ms=1.37 wake_absorbed_max_ms=1.37 skips=0 skipped_frames=0 "
              "clock_glitches=0 tick_ceiling_hits=0");
    // With the flag false, the absorbed wake time and the four keys after it are dashes, while
    // wake_late_max_ms keeps its value because it does not depend on that flag.
    EXPECT_EQ(healthLineClock(6000, 0.5, false, 0.0, 0, 0, 0, 0),
              "health 60s clock: ticks=6000 wake_late_max_ms=0.50 wake_absorbed_max_ms=- skips=- skipped_frames=- "
              "clock_glitches=- tick_ceiling_hits=-");
    // No heal happened, so there is no longest heal to print, and the ASIO timeouts have a flag of
    // their own. The drop count needs only ticks and prints a real 0.
    EXPECT_EQ(healthLineMix(6000, 0.84, 0, 0.02, 0, false, 0.0, false, 0, 0),
              "health 60s mix: ticks=6000 body_max_ms=0.84 body_over_10ms=0 cmd_drain_max_ms=0.02 heals=0 "
              "heal_max_ms=- asio_clock_timeouts=- telemetry_drops=0");
    // Times are rounded to two decimals, so 10.001 shows as 10.00. The count of bodies over 10 ms
    // is passed in separately and still says 1, so the two keys do not contradict each other.
    EXPECT_EQ(healthLineMix(6000, 10.001, 1, 0.02, 2, true, 3.5, true, 0, 7),
              "health 60s mix: ticks=6000 body_max_ms=10.00 body_over_10ms=1 cmd_drain_max_ms=0.02 heals=2 "
              "heal_max_ms=3.50 asio_clock_timeouts=0 telemetry_drops=7");
}

TEST(HealthLines, ARouteWithoutALagCheckOrReadPrintsOnlyDashes) {
    RouteCounterValues previous{}, now{};
    // This value marks a minimum that was never sampled, and it must come out as a dash and not as
    // a number.
    now[kRouteGapMin] = kCounterNoSample;
    now[kRouteGapMax] = 17;              // a leftover without a minimum is no measurement
    now[kRouteDiscardedFrames] = 300;  // a pull plan's skip is no lag check either
    EXPECT_EQ(healthLineRoute(2, 8, counterWindow<kRouteCounterSpecs>(now, previous)),
              "health 60s route ch2->strip8: snaps=- discarded_frames=- withheld_ticks=- zero_fills=- gap_min=- "
              "gap_max=- clock_joins=- clock_join_silence_frames=- align_unservable_frames=-");
    // The window above already took the 300 discarded frames into `previous`, so this one prints
    // discarded_frames=0 although the counter still holds 300. The snaps are new since then and
    // print as 4.
    now[kRouteLagChecks] = 100;
    now[kRouteSnaps] = 4;
    now[kRouteGapMin] = 3;
    now[kRouteGapMax] = 90;
    now[kRouteReads] = 100;
    now[kRouteZeroFills] = 1;
    // Lag checks and reads open most keys, but align_unservable_frames stays a dash: neither of
    // them counts as its measurement.
    EXPECT_EQ(healthLineRoute(2, 8, counterWindow<kRouteCounterSpecs>(now, previous)),
              "health 60s route ch2->strip8: snaps=4 discarded_frames=0 withheld_ticks=0 zero_fills=1 gap_min=3 "
              "gap_max=90 clock_joins=0 clock_join_silence_frames=0 align_unservable_frames=-");
}

TEST(HealthLines, ChannelOversArePercentsOfItsSamples) {
    // 96 of 96000 samples is 0.10 percent. One sample is about 0.001 percent, which plain rounding
    // would print as 0.00; it is raised to 0.01 so that a non-zero count never looks like none.
    EXPECT_EQ(healthLineChannel(0, 96000, 96, 1),
              "health 60s channel ch0: samples=96000 prefader_over_samples=96 prefader_over_pct=0.10 "
              "fader_over_samples=1 fader_over_pct=0.01");
    // Without samples there is nothing to divide by, so the counts and percentages are dashes and
    // only samples=0 remains.
    EXPECT_EQ(healthLineChannel(4, 0, 0, 0),
              "health 60s channel ch4: samples=0 prefader_over_samples=- prefader_over_pct=- fader_over_samples=- "
              "fader_over_pct=-");
}

TEST(HealthLines, AHardwareStripOnAsioAloneDashesThePathsItNeverUsed) {
    HwStripWindow w;
    // A flag opens just the keys of its own measure. The keys of the unset measures stay dashes
    // even though their values are 0, which keeps an unused path apart from one that ran without
    // trouble.
    for (const OutputMeasure m : {kOutPaddingMeasure, kOutAsioMeasure, kOutAsioDriverMeasure}) w.measured[m] = true;
    w.values[kOutAsioDepthMax] = 256;
    // One zero fill in a window of 40 seconds is 1 * 60 / 40 = 1.5 per minute, so the rate follows
    // the real window length and not the nominal 60 s.
    w.values[kOutAsioZeroFills] = 1;
    w.seconds = 40.0;
    EXPECT_EQ(healthLineHwStrip(0, w),
              "health 60s hw strip0: padding_fail_skips=0 getbuffer_drops=- clamp_drops=- carry_max=- "
              "limiter_engaged_pct=- asio_out_underrun_frames=0 passthrough_drop_frames=- asio_driver_down_ticks=0 "
              "device_dry_ticks=- device_dry_frames=- asio_out_discards=0 asio_out_discard_frames=0 "
              "asio_out_no_room=0 asio_out_zero_fills_per_min=1.5 asio_out_depth_max=256");
}

TEST(HealthLines, CaptureClockPositionPpmIsSignedAndRounded) {
    struct Case {
        uint64_t frames;
        const char* ppm;
    };
    // 60 s of the system clock against the device's frames.
    const Case cases[] = {{2880144, "+50"}, {2879942, "-20"}, {2880000, "+0"}, {0, "-"}};
    for (const Case& c : cases) {
        CaptureClockWindow w;
        w.channel = 1;
        w.packets = 6000;
        w.positionFrames = c.frames;
        // 600000000 units of 100 ns are 60 s. The last case has neither frames nor time, so no
        // rate can be formed, yet its 6000 packets keep the other keys measured.
        w.time100ns = c.frames ? 600000000 : 0;
        EXPECT_EQ(healthLineCaptureClock(w), std::string("health 60s capture clock ch1: packets=6000 position_ppm=") +
                                                 c.ppm + " gaps=0 overlaps=0 discontinuity_pct=0.00");
    }
    // With no packets even the gap, overlap and discontinuity keys turn to dashes.
    CaptureClockWindow none;
    EXPECT_EQ(healthLineCaptureClock(none),
              "health 60s capture clock ch0: packets=0 position_ppm=- gaps=- overlaps=- discontinuity_pct=-");
}

TEST(HealthLines, CaptureKeysFollowTheirGateFlags) {
    CaptureWindow loopback;
    loopback.channel = 5;
    // These two flags open discontinuity_flags and reprimes and nothing else. The 1000 examined
    // samples do not bring out the clipping keys, because those need a flag that a loopback stream
    // does not set.
    loopback.deviceClock = loopback.drainedOrLoopback = true;
    loopback.examinedSamples = 1000;
    loopback.reprimes = 2;
    EXPECT_EQ(healthLineCapture(loopback),
              "health 60s capture ch5: appended_min=- appended_max=- ring_fill_max=- overrun_frames=- "
              "discontinuity_flags=0 reprimes=2 clipped_samples=- clipped_pct=- oversize_packet_frames=- "
              "drain_mmcss_fallback=- asio_ring_drop_frames=- asio_pair_skew_frames=- asio_pair_offset_max=-");
    CaptureWindow drained;
    drained.channel = 0;
    drained.appendedMin = 470;
    drained.appendedMax = 490;
    // The ASIO keys remain dashes: none of these four flags covers them.
    drained.drainCapture = drained.deviceClock = drained.drainedOrLoopback = drained.nonLoopbackCapture = true;
    drained.ringFillMax = 960;
    // 10 of 2880000 samples is about 0.0003 percent, and it too is raised to 0.01 instead of
    // vanishing as 0.00.
    drained.clippedSamples = 10;
    drained.examinedSamples = 2880000;
    // The line prints this state as drain_mmcss_fallback=1, a yes-or-no value derived from the
    // state and not the state itself.
    drained.drainPriorityState = 2;
    EXPECT_EQ(healthLineCapture(drained),
              "health 60s capture ch0: appended_min=470 appended_max=490 ring_fill_max=960 overrun_frames=0 "
              "discontinuity_flags=0 reprimes=0 clipped_samples=10 clipped_pct=0.01 oversize_packet_frames=0 "
              "drain_mmcss_fallback=1 asio_ring_drop_frames=- asio_pair_skew_frames=- asio_pair_offset_max=-");
}

TEST(HealthLines, SourceLineDashesTheDataKeysOfALaneNeverSeeded) {
    SourceWindow fed;
    fed.channel = 1;
    fed.readMeasured = fed.dataMeasured = true;
    // 23040000 bytes over 60 s are 384000 per second.
    fed.bytesPerSecond = 23040000.0 / 60.0;
    EXPECT_EQ(healthLineSource(fed),
              "health 60s source ch1: read_fails=0 reseeds=0 bytes_per_s=384000 zero_advance_ticks=0 "
              "partial_frame_reads=0");
    SourceWindow failing;
    failing.channel = 3;
    // Reads were measured but data was not, so the 6000 failures are printed while the data keys
    // stay dashes. A rate of 0 would suggest a lane that had been delivering and fell silent.
    failing.readMeasured = true;
    failing.readFails = 6000;
    EXPECT_EQ(healthLineSource(failing),
              "health 60s source ch3: read_fails=6000 reseeds=- bytes_per_s=- zero_advance_ticks=- "
              "partial_frame_reads=-");
}

TEST(HealthLines, BusLinesOfARoutedBusThatNeverWrote) {
    // The false flag dashes the write keys whatever their values. The listener counts have no
    // flag: -1 stands for unknown there, because 0 is a valid count.
    EXPECT_EQ(healthLineBus(2, 0, false, 0, 0, 0, 0, 0, 0, -1, -1, -1),
              "health 60s bus 2: write_fails=- write_max_ms=- wake_to_write_max_ms=- chunk_age_max_ms=- "
              "frames_per_s=- limiter_engaged_pct=- listeners=- listeners_capturing=- listeners_any=-");
    BusV2Window v2;
    v2.bus = 2;
    EXPECT_EQ(healthLineBusV2(v2),
              "health 60s bus 2 v2: path=- v2_ok=- not_ok=- last_outcome=- ahead_of_horizon=- v2_io_fails=- "
              "stamped_ok=- due_not_applied=- due_splice=- late_drop_bytes=- due_error_bytes_last=-");
    EXPECT_EQ(healthLineBusV2Splice(v2), "health 60s bus 2 v2 splice: ahead_drop_bytes=- gap_bytes=- reanchors=-");
}

TEST(HealthLines, BusLinesOfABusWritingThroughTheNewerRequest) {
    // The two limiter arguments are a part and its whole: 3 of 1000 is 0.30 percent. With the
    // listener counts known, listeners_capturing prints its 0 as a number.
    EXPECT_EQ(healthLineBus(1, 0, true, 0.0451, 0.3, 20.0, 48000.0, 3, 1000, 1, 0, 1),
              "health 60s bus 1: write_fails=0 write_max_ms=0.05 wake_to_write_max_ms=0.30 chunk_age_max_ms=20.00 "
              "frames_per_s=48000 limiter_engaged_pct=0.30 listeners=1 listeners_capturing=0 listeners_any=1");
    BusV2Window v2;
    v2.bus = 1;
    v2.pathKnown = true;
    // The path code is printed in hexadecimal, and only while pathKnown is set.
    v2.pathCode = 0x808;
    // The attempts make the outcome keys measured, so v2_ok prints 0 although not one attempt
    // succeeded. The due error keeps its dash, since no error has been counted yet.
    v2.attempts = 6000;
    v2.notOk = 6000;
    v2.aheadOfHorizon = 6000;
    v2.lastOutcome = 7;
    EXPECT_EQ(healthLineBusV2(v2),
              "health 60s bus 1 v2: path=0x808 v2_ok=0 not_ok=6000 last_outcome=7 ahead_of_horizon=6000 "
              "v2_io_fails=0 stamped_ok=0 due_not_applied=0 due_splice=0 late_drop_bytes=0 due_error_bytes_last=-");
    v2.ok = 10;
    // The count, not the value, decides whether the last due error is shown: a negative error such
    // as -96 is a normal reading and cannot double as a marker for none.
    v2.dueErrorCount = 1;
    v2.dueErrorLast = -96;
    v2.reanchors = 1;
    EXPECT_EQ(healthLineBusV2Splice(v2), "health 60s bus 1 v2 splice: ahead_drop_bytes=0 gap_bytes=0 reanchors=1");
    EXPECT_TRUE(healthLineBusV2(v2).ends_with(" due_error_bytes_last=-96"));
}

TEST(HealthLines, TheAsioLineRatesFoldsAndTrimsOverTheWindow) {
    AsioWindow w;
    // Each counter gets its own index as its value, so two swapped keys show up as wrong numbers
    // in the line. The rates follow from them: 9 folds / 60 s = 0.15, and both kinds of trims
    // together (10 + 11) / 60 = 0.35.
    for (size_t i = 0; i < w.deltas.size(); ++i) w.deltas[i] = i;
    w.seconds = 60.0;
    EXPECT_EQ(healthLineAsio(w),
              "health 60s asio: buffer_switches=0 oversize_period_switches=1 resets=2 restart_fails=3 "
              "reset_requests=4 rate_changes=5 resync_requests=6 latency_changes=7 undecoded_output_frames=8 "
              "folds=9 folds_per_s=0.15 stand_trims_dwell=10 stand_trims_cap=11 stand_trims_per_s=0.35 "
              "stand_trim_frames=12 gate_open=13 gate_in_flight=14 gate_owed=15 gate_behind=16 stale_wakes=17");
}

TEST(HealthLines, RackLinesOfAChainWithoutPlugins) {
    RackWindow w;
    w.channel = 3;
    // The sanitized samples have a flag of their own and print 0 without any plugin. The plugin
    // keys depend on plugin blocks having run, and plugin_blocks=0 itself stays a number to show
    // why they are dashes.
    w.sanitizedMeasured = true;
    EXPECT_EQ(healthLineRack(w),
              "health 60s rack ch3: plugin_blocks=0 plugin_unprocessed_blocks=- plugin_late_blocks=- "
              "plugin_parked_blocks=- plugin_stale_samples=- plugin_refused_blocks=- plugin_not_running_blocks=-");
    EXPECT_EQ(healthLineRackFaults(w),
              "health 60s rack faults ch3: plugin_ring_dropped_samples=- bypass_clamps=- plugin_exits=- "
              "plugin_short_run_blocks=- sanitized_samples=0 plugin_layout_refused_blocks=-");
}

TEST(HealthLines, PersonaLineOfADspOnlyStageAndOfARunningBlock) {
    PersonaWindow dsp;
    dsp.channel = 6;
    dsp.sanitizedMeasured = true;
    EXPECT_EQ(healthLinePersona(dsp),
              "health 60s persona ch6: underruns=- underrun_frames=- block_max_ms=- block_mean_ms=- blocks=- "
              "catchup_drops=- catchup_dropped_frames=- output_dropped_frames=- input_dropped_frames=- "
              "block_running_ms=- sanitized_samples=0");
    // The copy keeps the channel and the sanitized flag, so the two flags set next account for the
    // keys that change from dashes to numbers. Block times have one decimal here: 12.34 prints as
    // 12.3.
    PersonaWindow ai = dsp;
    ai.aiMeasured = ai.blockMeasured = true;
    ai.blocks = 3000;
    ai.blockMaxMs = 12.34;
    ai.blockMeanMs = 8.0;
    ai.blockRunningMs = 0.0;
    EXPECT_EQ(healthLinePersona(ai),
              "health 60s persona ch6: underruns=0 underrun_frames=0 block_max_ms=12.3 block_mean_ms=8.0 blocks=3000 "
              "catchup_drops=0 catchup_dropped_frames=0 output_dropped_frames=0 input_dropped_frames=0 "
              "block_running_ms=0.0 sanitized_samples=0");
}

}  // namespace health_lines_test
