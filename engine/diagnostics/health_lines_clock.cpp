/*
 * Formats the clock and mix lines from one window's values. Both return a fixed line when there
 * were no ticks, and otherwise start with the values that any tick yields and append those that
 * depend on a caller's flag. Neither function keeps state or works out differences.
 */
#include "engine/diagnostics/health_lines_clock.h"

#include <cstdio>

#include "engine/diagnostics/health_window.h"

std::string healthLineClock(uint64_t ticks, double wakeLateMaxMs, bool timerMeasured, double wakeAbsorbedMaxMs,
                            uint64_t skips, uint64_t skippedFrames, uint64_t clockGlitches, uint64_t tickCeilingHits) {
    // The fixed text repeats the keys of the normal path in the same order. A key added below has
    // to be added here as well, or the line changes shape in a window without ticks.
    if (ticks == 0)
        return "health 60s clock: ticks=0 wake_late_max_ms=- wake_absorbed_max_ms=- skips=- skipped_frames=- "
               "clock_glitches=- tick_ceiling_hits=-";
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "health 60s clock: ticks=%llu wake_late_max_ms=%.2f",
                                (unsigned long long)ticks, wakeLateMaxMs);
    // If the format fails only this first part is lost; the keys below are still appended.
    std::string line = n < 0 ? std::string() : std::string(buf);
    // From here on the values depend on timer-driven ticks, so a window paced by ASIO alone
    // doesn't show their zeros as measurements. The lateness above needs just a tick.
    line += " wake_absorbed_max_ms=" + measuredOr(timerMeasured, healthFormat("%.2f", wakeAbsorbedMaxMs));
    line += " skips=" + measuredOr(timerMeasured, u64Text(skips));
    line += " skipped_frames=" + measuredOr(timerMeasured, u64Text(skippedFrames));
    line += " clock_glitches=" + measuredOr(timerMeasured, u64Text(clockGlitches));
    line += " tick_ceiling_hits=" + measuredOr(timerMeasured, u64Text(tickCeilingHits));
    return line;
}

std::string healthLineMix(uint64_t ticks, double bodyMaxMs, uint64_t bodyOver10ms, double cmdDrainMaxMs,
                          uint64_t heals, bool healMeasured, double healMaxMs, bool asioMeasured,
                          uint64_t asioClockTimeouts, uint64_t telemetryDrops) {
    if (ticks == 0)
        return "health 60s mix: ticks=0 body_max_ms=- body_over_10ms=- cmd_drain_max_ms=- heals=- heal_max_ms=- "
               "asio_clock_timeouts=- telemetry_drops=-";
    char buf[512];
    const int n = std::snprintf(
        buf, sizeof buf, "health 60s mix: ticks=%llu body_max_ms=%.2f body_over_10ms=%llu cmd_drain_max_ms=%.2f heals=%llu",
        (unsigned long long)ticks, bodyMaxMs, (unsigned long long)bodyOver10ms, cmdDrainMaxMs,
        (unsigned long long)heals);
    std::string line = n < 0 ? std::string() : std::string(buf);
    // The count of heals is always a valid number here, but its longest time needs its own flag,
    // since a maximum of 0 would look like an instant heal.
    line += " heal_max_ms=" + measuredOr(healMeasured, healthFormat("%.2f", healMaxMs));
    line += " asio_clock_timeouts=" + measuredOr(asioMeasured, u64Text(asioClockTimeouts));
    // Drops are counted without a condition, so a 0 is a real result.
    line += " telemetry_drops=" + u64Text(telemetryDrops);
    return line;
}
