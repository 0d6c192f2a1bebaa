/*
 * Turns one tick's readings, clock and mixer state into console lines, most of them printed only
 * when something changed. runMonitorTick calls the helpers in a fixed order and takes the copied
 * values that readMonitorReadings returns, so the helpers never touch the engine's atomics for
 * drift and fall-backs. What has to survive between ticks (drift trackers, last clock, last
 * fall-back count, time of the last mixer line) lives unlocked in table.monitor, so two ticks must
 * not run on one table at once.
 */
#include "engine/diagnostics/monitor_tick.h"

#include <cstdio>

#include "engine/core/audio_engine.h"
#include "engine/diagnostics/engine_tag.h"
#include "engine/diagnostics/stream_events.h"
#include "engine/base/console_line.h"

namespace {

// A change inside the spacing is delayed, not lost, because its flag stays raised: after a line at
// 5000 ms, a change at 5300 ms is printed by the first tick at 7000 ms or later.
constexpr double kMixerStateSpacingMs = 2000.0;

// Text beyond 511 characters is cut off, and a format error gives an empty string.
std::string formatted(const char* format, auto... values) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, format, values...);
    return n < 0 ? std::string() : std::string(buf);
}

void trackDrift(MonitorState& m, const MonitorReadings& r, double tMs, const DiagnosticOutput& output) {
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        DriftBegin begin;
        DriftEnd end;
        const uint32_t bits =
            trackDriftExcursion(m.drift[c], tMs, r.driftPpm[c], r.cushionError[c], r.cushionTarget[c], begin, end);
        // The two bits are tested independently, so a call that sets both prints BEGIN before END.
        if (bits & kDriftAskBegin) output.out(kEngineTag + driftBeginText(int(c), begin));
        if (bits & kDriftAskEnd) output.out(kEngineTag + driftEndText(int(c), end));
    }
}

void noteClockSource(MonitorState& m, const MonitorClock& clock, const DiagnosticOutput& output) {
    // An empty source leaves the remembered clock alone, so a clock that vanishes and comes back
    // unchanged is not announced twice.
    if (clock.source.empty()) return;
    // The frames per tick are not compared: a new tick size on the same source and device prints
    // nothing.
    if (m.clockPrinted && clock.source == m.clockSource && clock.device == m.clockDevice) return;
    m.clockSource = clock.source;
    m.clockDevice = clock.device;
    m.clockPrinted = true;
    output.out(clockSourceLine(clock.source, clock.device, clock.tickFrames));
}

void noteBusWriteFallback(MonitorState& m, uint32_t fallbacks, const DiagnosticOutput& output) {
    // Tested for a difference, not a rise: several fall-backs between two ticks give one line, and
    // a count that starts again gives one too.
    if (fallbacks == m.lastBusV2Fallbacks) return;
    m.lastBusV2Fallbacks = fallbacks;
    output.out(std::string(kEngineTag) +
               "bus write: the driver has no WRITE_BUS_V2 (0x808) on this control handle; the buses write WRITE_BUS "
               "(0x801), and the bus latency leaves out the driver's own delay");
}

void printMixerState(MonitorState& m, MonitorMixerState& mixer, double tMs, const DiagnosticOutput& output) {
    if (!mixer.changed || !mixer.text || !mixer.changed->load(std::memory_order_relaxed)) return;
    // The spacing folds bursts of changes; the first change has nothing to fold into.
    if (m.mixerStatePrinted && tMs - m.lastMixerStateMs < kMixerStateSpacingMs) return;
    m.mixerStatePrinted = true;
    m.lastMixerStateMs = tMs;
    // Lowered before text() runs, so a change raised while the text is being built keeps its flag
    // and gets a later line. Lowering it afterwards would wipe that change out.
    mixer.changed->store(false, std::memory_order_relaxed);
    output.out(kEngineTag + mixer.text());
}

}  // namespace

// Each value is loaded on its own, so a channel's drift, error and target may stem from slightly
// different moments.
MonitorReadings readMonitorReadings(const AudioEngine& engine) {
    MonitorReadings r;
    const StreamHandOver& streams = engine.handOver.streams;
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        r.driftPpm[c] = streams.driftPpm[c].load(std::memory_order_relaxed);
        r.cushionError[c] = streams.driftCushionError[c].load(std::memory_order_relaxed);
        r.cushionTarget[c] = streams.driftTarget[c].load(std::memory_order_relaxed);
    }
    r.busV2Fallbacks = engine.mix.busWriter.v2FallbackCount.load(std::memory_order_relaxed);
    return r;
}

std::string driftBeginText(int channel, const DriftBegin& b) {
    return formatted("drift excursion BEGIN ch%d: pulling %d ppm, cushion %d frames off target (started %.3f s earlier)",
                     channel, b.ppm, b.cushion, b.seconds);
}

std::string driftEndText(int channel, const DriftEnd& e) {
    return formatted("drift excursion END   ch%d: lasted %g s, peak %d ppm, peak cushion error %d frames", channel,
                     e.seconds, e.peakPpm, e.peakCushion);
}

std::string clockSourceLine(const std::string& source, const std::string& device, uint32_t tickFrames) {
    if (source.empty()) return {};
    std::string line = std::string(kEngineTag) + "clock source: " + source;
    if (source == "asio")
        line += " \"" + echoed(device) + "\" (" + std::to_string(tickFrames) + " frames per tick)";
    else if (source == "timer")
        line += " (waitable timer, 10 ms period, frames per tick measured with QueryPerformanceCounter)";
    return line;
}

void runMonitorTick(CounterTable& table, const EngineEventStore& events, const MonitorReadings& readings,
                    const MonitorClock& clock, MonitorMixerState& mixer, int64_t nowNs, const DiagnosticOutput& output) {
    MonitorState& m = table.monitor;
    // The first tick sets the zero of tMs; a tick 2,500,000 ns later has tMs 2.5.
    if (!m.started) {
        m.started = true;
        m.firstTickNs = m.lastReportNs = nowNs;
    }
    const double tMs = double(nowNs - m.firstTickNs) / 1000000.0;
    trackDrift(m, readings, tMs, output);
    pollStreamEvents(events, table, true, output);
    noteClockSource(m, clock, output);
    noteBusWriteFallback(m, readings.busV2Fallbacks, output);
    printMixerState(m, mixer, tMs, output);
}
