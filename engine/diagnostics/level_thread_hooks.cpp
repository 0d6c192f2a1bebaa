#include "engine/diagnostics/level_thread_hooks.h"

void monitorTick(EngineServer&, const std::string&, const std::string&, uint32_t) {}

bool reportWithheldTicks(WithheldTicksState&, const uint64_t*, std::string&) { return false; }

void dropWatchTick(EngineServer&, const MeterLevels&, const MixStatus&, uint64_t, uint64_t, uint64_t, uint64_t) {}
