#pragma once
// The diagnostics steps that the server's level thread runs on its ticks
// beside the monitor tick: the withheld-ticks line (the drop watch's tick is
// engine/server/drop_watch_host.h).
#include <cstdint>

#include "engine/diagnostics/withheld_ticks.h"
