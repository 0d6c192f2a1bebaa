#pragma once
// The drop watch as the level thread runs it: what the server gives the
// diagnostics' tick (the engine's counters, its routes, the connected clients
// and replies queued to them) and the tick's readings of the four clocks.
#include <cstdint>

class EngineServer;
struct MeterLevels;
struct MixStatus;

// Level thread, every tick while a client has asked for the drop watch.
void dropWatchTick(EngineServer& server, const MeterLevels& meters, const MixStatus& status);
