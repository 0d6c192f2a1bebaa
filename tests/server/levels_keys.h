/*
 * Holds the one key list that the levels tests compare parsed messages with, so a member added,
 * dropped or moved makes them fail.
 */
#pragma once
// The members every levels message carries, in their order.
#include <string>
#include <vector>

// Order counts: tests compare the whole list with keys read in document order, and look up
// "prewarm" here to place the optional reason after it. Optional members stay out. Being inline,
// it is one object however many sources include it.
inline const std::vector<std::string> kAlwaysPresent = {
    "type", "inputs", "outputs", "input_clips", "input_peak_db", "input_rms_db", "input_pre_db", "output_peak_db",
    "output_rms_db", "clock_source", "clock_device", "sample_rate", "tick_frames", "drift_ppm", "drift_gap_frames",
    "input_zero_fills", "safety_snaps", "gap_frames", "source_reseeds", "driver_read_fails", "driver_write_fails",
    "persona_failed", "persona_too_slow", "persona_too_slow_ms", "output_open_failed", "input_open_failed",
    "output_open_exclusive", "input_open_exclusive", "prewarm", "persona_live", "persona_live_voice",
    "persona_recoveries", "persona_catchup_drops", "persona_retargets", "persona_retarget_fallbacks",
    "hw_latency_ms", "bus_latency_ms", "hw_active_strip_ids", "hw_active_strip_latencies", "bus_active_strip_ids",
    "bus_active_strip_latencies", "hw_engine_internal_ms", "bus_engine_internal_ms", "hw_dsp_latency_ms",
    "bus_dsp_latency_ms", "hw_persona_latency_ms", "bus_persona_latency_ms", "hw_timing_latency_ms",
    "bus_timing_latency_ms", "bus_driver_latency_ms", "bus_driver_latency_known", "persona_active_count"};
