#pragma once
// The minute health report: what it keeps between reports (previous counter
// values, carries and the area flags), the report text built from one set of
// readings, and the level tick's steps that mark areas and print the report
// once 60 seconds have passed on the engine's clock.
#include <array>
#include <cstdint>
#include <string>

#include "engine/diagnostics/drift_excursion.h"
#include "engine/diagnostics/health_areas.h"
#include "engine/diagnostics/health_readings.h"
#include "engine/diagnostics/health_window.h"

class AudioEngine;
struct CounterTable;
struct DiagnosticOutput;

// Carries of every part counted against a total, and the previous values of
// the 32-bit counters, which may wrap.
struct HealthCarries {
    std::array<uint64_t, kEngineChannels> prefaderOver{};
    std::array<uint64_t, kEngineChannels> faderOver{};
    std::array<uint64_t, kEngineChannels> clipped{};
    std::array<uint64_t, kEngineChannels> discontinuityPackets{};
    // unprocessed, late, parked, refused, not running, short run, layout refused
    std::array<std::array<uint64_t, 7>, kEngineChannels> rack{};
    std::array<uint64_t, kEngineBuses> busLimiter{};
    std::array<OutputCounterValues, 6> strips{};
};

struct HealthReportState {
    HealthReadings previous;  // the cumulative values at the previous report
    HealthCarries carries;
    HealthAreas areas;
};

constexpr int64_t kHealthReportPeriodMs = 60000;

// The report's text, every line tagged and ended, from readings taken just
// now; advances every previous value, carry, area flag and drift summary.
// A window of 0 seconds or less counts as 60.
std::string composeHealthReport(HealthReportState& state, const HealthReadings& now,
                                std::array<DriftTracker, kEngineChannels>& drift, double windowSeconds, double nowMs);

// What the engine holds now. Takes the window's extremes and persona maxima,
// so call it once per report.
HealthReadings readHealthReadings(AudioEngine& engine);
HealthKinds readHealthKinds(AudioEngine& engine);

// The level tick's area marking, before the report check.
void markHealthAreas(AudioEngine& engine, CounterTable& table);
// Reads the engine and the listener peaks, starts the engine's next window
// of extremes and composes the report; empty without an engine or table.
std::string buildHealthReport(AudioEngine* engine, CounterTable* table, double windowSeconds, double nowMs);
// Prints the report in one write once 60 s have passed since the last (or
// since the first monitor tick); nowNs is the monitor tick's clock.
void reportHealthWhenDue(AudioEngine& engine, CounterTable& table, int64_t nowNs, const DiagnosticOutput& output);
