/*
 * Moves, destroys and sorts commands where their payload types are complete.
 */
#include "engine/core/control/engine_command.h"

#include "engine/core/meters/node_telemetry_slot.h"

EngineCommand::EngineCommand(EngineCommand&& other) noexcept : value(std::move(other.value)) {}

EngineCommand& EngineCommand::operator=(EngineCommand&& other) noexcept {
    value = std::move(other.value);
    return *this;
}

EngineCommand::~EngineCommand() = default;

// The numbers are positions in Alternatives, so reordering that list changes them.
bool isRackCommand(const EngineCommand& command) noexcept {
    switch (command.index()) {
    case 8:
    case 9:
    case 19:
    case 21:
    case 22:
        return true;
    default:
        return false;
    }
}

// The batch must come in empty, or its old commands land in the queue again.
void takeCommands(std::vector<EngineCommand>& queue, std::vector<EngineCommand>& batch) noexcept {
    queue.swap(batch);
}

void clearCommands(std::vector<EngineCommand>& batch) noexcept { batch.clear(); }
