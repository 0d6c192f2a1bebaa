#pragma once
// One drain of every event log the audio side has published since the last:
// the heals, closes and opens of each capture channel and render strip, the
// mix thread's starts and the ASIO host's driver reports, printed in the order
// the events happened across threads, failures to standard error.
#include "engine/base/event_snapshot.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/diagnostic_output.h"

// Leaves the sorted lines in table.lines; prints them when `print` is set.
void pollStreamEvents(const EngineEventStore& store, CounterTable& table, bool print, const DiagnosticOutput& output);
