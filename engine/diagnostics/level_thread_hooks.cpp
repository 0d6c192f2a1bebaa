/*
 * The drop watch's tick as an empty function: calling it changes nothing.
 */
#include "engine/diagnostics/level_thread_hooks.h"

void dropWatchTick(EngineServer&, const MeterLevels&, const MixStatus&, uint64_t, uint64_t, uint64_t, uint64_t) {}
