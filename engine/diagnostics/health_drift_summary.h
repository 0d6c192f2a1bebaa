#pragma once
// The health report's drift summary of one channel, and the restart of the
// tracker's summary window that follows every report.
#include <string>

#include "engine/diagnostics/drift_excursion.h"

// The line without its tag; empty when the format fails.
std::string driftSummaryLine(int channel, const DriftTracker& tracker, double nowMs);
// The next window starts at nowMs; an excursion still running counts in it.
void restartDriftSummary(DriftTracker& tracker, double nowMs);
