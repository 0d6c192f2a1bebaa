/*
 * Formats one channel's drift window as text and then opens the next window. The line has to be
 * built before the restart, which zeroes the figures it reads.
 */
#include "engine/diagnostics/health_drift_summary.h"

#include <cstdio>

std::string driftSummaryLine(int channel, const DriftTracker& t, double nowMs) {
    const DriftWindow& w = t.window;
    const double span = nowMs - w.startMs;
    // An excursion time of 1500 ms in a 60000 ms span gives 2.50; an empty or negative span gives
    // 0 instead of a division by zero.
    const double inExcursionPct = span > 0.0 ? w.excursionMs * 100.0 / span : 0.0;
    // A significant excursion still running without its begin line is added to the printed count
    // only; the stored count stays as it is.
    const bool unprintedRunning = t.inExcursion && t.significant && !t.beginPrinted;
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf,
                                "drift summary 60s ch%d: excursions=%u in_excursion_pct=%.2f max_ppm=%d "
                                "max_cushion=%d over_2000ppm=%u clamped=%u significant=%u unprinted=%u",
                                channel, w.excursions, inExcursionPct, int(w.peakPpm), int(w.peakCushion), w.over2000,
                                w.clamped, w.significant, w.unprinted + (unprintedRunning ? 1u : 0u));
    return n < 0 ? std::string() : std::string(buf);
}

void restartDriftSummary(DriftTracker& t, double nowMs) {
    DriftWindow& w = t.window;
    const bool running = t.inExcursion;
    w.initialised = true;
    w.startMs = nowMs;
    w.activity = running;
    w.excursions = running ? 1 : 0;
    w.over2000 = w.clamped = w.unprinted = w.mildBegins = 0;
    // A running excursion is carried over as significant only while its begin line is still
    // unprinted.
    w.significant = running && t.significant && !t.beginPrinted ? 1 : 0;
    w.excursionMs = 0;
    w.peakPpm = w.peakCushion = 0;
    if (running) {
        t.countedInWindow = true;
        t.holdsBudgetSlot = false;
    }
}
