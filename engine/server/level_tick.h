#pragma once
// The level thread's state between ticks and one tick of its work after the
// sleep: levels, the loudness messages and the slower checks (each client's sender writes them).
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/diagnostics/level_thread_hooks.h"
#include "engine/server/asio_driver_status.h"

class EngineServer;

struct LevelThreadState {
    uint32_t lastUnplacedNodes = 0;
    int32_t latencyTick = 0;  // 0 to 9
    int32_t statsTick = 0;
    int32_t momentaryTick = 0;
    bool bypassWarned = false;
    bool perSecondPrimed = false;
    int64_t personaPollTime = 0;  // performance-counter ticks
    bool discontinuityPrimed = false;
    int64_t discontinuityTime = 0;
    uint64_t reportedZeroFills = 0;
    uint64_t reportedSafetySnaps = 0;
    std::array<uint64_t, 7> reportedChannelZeroFills{};
    std::array<std::array<uint32_t, 16>, 7> reportedRouteSnaps{};
    // Persona voice-silence (underrun) and voice-lost (catch-up) samples per
    // channel, as the last per-second poll read them and as last reported.
    std::array<uint64_t, 7> voiceSilence{}, voiceLost{};
    uint64_t voiceSilenceTotal = 0, voiceLostTotal = 0;
    std::array<uint64_t, 7> reportedVoiceSilence{}, reportedVoiceLost{};
    uint64_t reportedVoiceSilenceTotal = 0, reportedVoiceLostTotal = 0;

    // Kept across ticks by the thread itself.
    std::string levels;
    AsioDriverStatus asioStatus;
    WithheldTicksState withheld;
};

// Steps after the sleep, for a server with an engine. Throws what a step throws.
void runLevelTick(EngineServer& server, LevelThreadState& state);
// The containment's report: one line for the first dropped tick of the process.
void reportDroppedLevelTick(const char* what);
