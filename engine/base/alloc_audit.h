#pragma once
// Counting of heap allocations per thread, for proving that real-time code
// (the mix pass, node processing) neither allocates nor frees in steady state.
// The global operators in global_allocator.cpp count only while a scope with
// a target is open on the calling thread.
#include <atomic>
#include <cstdint>

struct AllocAuditTarget {
    std::atomic<uint64_t> events{0};  // allocations plus releases inside finished scopes
    std::atomic<uint64_t> scopes{0};  // number of finished scopes
};

// The calling thread's own counters; zero when the thread starts.
struct AllocAuditThreadRecord {
    int32_t depth = 0;
    uint64_t frees = 0;
    uint64_t allocations = 0;
};
AllocAuditThreadRecord& allocAuditThreadRecord() noexcept;

// Opens a counting scope on this thread; a null target makes it inert.
// Cheap enough to open on a real-time thread: it allocates nothing itself.
class AllocAuditScope {
public:
    explicit AllocAuditScope(AllocAuditTarget* target) noexcept;
    ~AllocAuditScope();
    AllocAuditScope(const AllocAuditScope&) = delete;
    AllocAuditScope& operator=(const AllocAuditScope&) = delete;

private:
    AllocAuditTarget* target;
    uint64_t allocationsAtStart;
    uint64_t freesAtStart;
};
