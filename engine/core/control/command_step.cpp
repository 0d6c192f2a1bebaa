#include "engine/core/control/command_step.h"

#include "engine/base/alloc_audit.h"
#include "engine/core/audio_engine.h"
#include "engine/base/try_lock_guard.h"

CommandStep::CommandStep() {
    batch.reserve(256);
    held.reserve(256);
    gathering.reserve(64);
}

bool runCommandStep(AudioEngine& engine, CommandStep& step, float* block, uint32_t frames) noexcept {
    AllocAuditScope audit(engine.commandAudit);
    step.lockMissed = false;
    if (!step.held.empty() && !engine.commandRetireRing.hand(step.held)) return false;

    {
        tryLockGuard lock(engine.engineMutex);
        if (!lock) {
            step.lockMissed = true;
            return false;
        }
        takeCommands(engine.commands, step.batch);
    }

    AudioEngine::CommandContext context{&engine, block, frames, &step.gathering, &step.spare};
    bool rackBatch = false;
    for (EngineCommand& command : step.batch) {
        AudioEngine::applyCommand(context, command);
        rackBatch = rackBatch || isRackCommand(command);
    }

    if (!rackBatch) {
        clearCommands(step.batch);  // nothing in it owns memory
    } else if (!engine.commandRetireRing.hand(step.batch)) {
        step.batch.swap(step.held);  // `held` was empty: the next batch starts empty too
    }
    engine.appliedGeneration.fetch_add(1, std::memory_order_release);
    return true;
}
