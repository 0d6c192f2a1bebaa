#pragma once
// The diagnostics steps that the server's level thread runs on its ticks
// beside the monitor tick: the withheld-ticks line and the drop watch, which
// keeps no state in this engine and does nothing.
#include <cstdint>

#include "engine/diagnostics/withheld_ticks.h"

class EngineServer;
struct MeterLevels;
struct MixStatus;

void dropWatchTick(EngineServer& server, const MeterLevels& meters, const MixStatus& status, uint64_t steadyMs,
                   uint64_t systemMs, uint64_t tickMs, uint64_t interruptMs);
