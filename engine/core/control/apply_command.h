#pragma once
// The mix thread's side of an engine command: the live state it changes and
// where what leaves that state goes. The command step calls it for each
// command it took; tests call it directly on a prepared engine's records.
#include <cstdint>
#include <vector>

#include "engine/core/control/engine_command.h"
#include "engine/core/meters/node_telemetry_slot.h"

struct MixThreadState;
struct RackRetirement;
struct PublishedState;

// What the mix thread hands to applyCommand besides the command.
struct CommandContext {
    MixThreadState* mix = nullptr;
    RackRetirement* retirement = nullptr;  // replaced racks go to its node ring
    PublishedState* published = nullptr;   // counts the ids a rack adoption could not place
    float* block = nullptr;
    uint32_t frames = 0;
    std::vector<NodeTelemetrySlot>* gathering = nullptr;
    std::vector<NodeTelemetrySlot>* spare = nullptr;
};

// Mix thread only, without a lock: applies one command to the live state.
// Allocates and frees nothing.
void applyCommand(CommandContext& context, EngineCommand& command) noexcept;
