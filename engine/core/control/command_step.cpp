/*
 * Carries queued commands into the live mixer once per pass. The queue is taken under a try-lock
 * and applied after the lock is gone, so control threads wait only for the taking. Batches with
 * rack changes then leave through the retire ring, or wait in the held slot for the next pass.
 */
#include "engine/core/control/command_step.h"

#include "engine/base/alloc_audit.h"
#include "engine/core/control/apply_command.h"
#include "engine/core/control/control_state.h"
#include "engine/core/control/rack_retirement.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/base/try_lock_guard.h"

CommandStep::CommandStep() {
    batch.reserve(256);
    held.reserve(256);
    gathering.reserve(64);
}

bool runCommandStep(const MixRecords& records, CommandStep& step, float* block, uint32_t frames) noexcept {
    AllocAuditScope audit(records.mix.commandAudit);
    RetireRing<std::vector<EngineCommand>>& batchRing = records.retirement.commandRetireRing;
    step.lockMissed = false;
    // Until the held batch is gone, new commands stay queued, so one held slot is enough.
    if (!step.held.empty() && !batchRing.hand(step.held)) return false;

    {
        tryLockGuard lock(records.control.engineMutex);
        if (!lock) {
            step.lockMissed = true;
            return false;
        }
        takeCommands(records.control.commands, step.batch);
    }

    CommandContext context{&records.mix,  &records.retirement, &records.published, block,
                           frames,        &step.gathering,     &step.spare};
    bool rackBatch = false;
    for (EngineCommand& command : step.batch) {
        applyCommand(context, command);
        rackBatch = rackBatch || isRackCommand(command);
    }

    if (!rackBatch) {
        clearCommands(step.batch);  // nothing in it owns memory
    } else if (!batchRing.hand(step.batch)) {
        step.batch.swap(step.held);  // `held` was empty: the next batch starts empty too
    }
    // Empty batches count too; release order publishes the applied changes to a thread that reads
    // the new count with acquire.
    records.control.appliedGeneration.fetch_add(1, std::memory_order_release);
    return true;
}
