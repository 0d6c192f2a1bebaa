/*
 * Adds to a shared target how many allocations and frees the thread's record gained during a
 * scope's life, so a scope must end on the thread that began it; a null target turns it off.
 */
#include "engine/base/alloc_audit.h"

AllocAuditScope::AllocAuditScope(AllocAuditTarget* t) noexcept
    : target(t), allocationsAtStart(0), freesAtStart(0) {
    if (!target) return;
    AllocAuditThreadRecord& rec = allocAuditThreadRecord();
    allocationsAtStart = rec.allocations;
    freesAtStart = rec.frees;
    ++rec.depth;
}

AllocAuditScope::~AllocAuditScope() {
    if (!target) return;
    AllocAuditThreadRecord& rec = allocAuditThreadRecord();
    --rec.depth;
    // Starting at 10 and 4 and ending at 12 and 5 gives 17 - 14 = 3 events.
    const uint64_t counted = (rec.allocations + rec.frees) - (allocationsAtStart + freesAtStart);
    target->events.fetch_add(counted);
    target->scopes.fetch_add(1);
}
