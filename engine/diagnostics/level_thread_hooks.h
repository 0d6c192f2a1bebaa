#pragma once
// The diagnostics steps that the server's level thread runs on its ticks: the
// per-tick monitor, the withheld-ticks line and the drop watch. This engine
// keeps no diagnostics state, so each does nothing.
#include <array>
#include <cstdint>
#include <string>

class EngineServer;
struct MeterLevels;
struct MixStatus;

// What reportWithheldTicks remembers between its calls.
struct WithheldTicksState {
    std::array<uint8_t, 168> bytes{};
};

void monitorTick(EngineServer& server, const std::string& clockSource, const std::string& clockDevice,
                 uint32_t tickFrames);
// counters: 3 per channel for channels 0 to 6. True when `text` holds a line to print.
bool reportWithheldTicks(WithheldTicksState& state, const uint64_t* counters, std::string& text);
void dropWatchTick(EngineServer& server, const MeterLevels& meters, const MixStatus& status, uint64_t steadyMs,
                   uint64_t systemMs, uint64_t tickMs, uint64_t interruptMs);
