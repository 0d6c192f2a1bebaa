// Replacement global allocation operators: every allocation of the process
// passes through here, so the per-thread audit sees libraries' allocations too.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "engine/base/alloc_audit.h"
#include "engine/base/heap_bytes_asked.h"

namespace {
// Blocks this large get pages of their own that go back to the system when
// the block is freed, as the Windows heap does past its virtual-memory
// threshold. Left to glibc's moving threshold, a thread that once grew a
// buffer of megabytes by doubling kept the steps' memory in its arena for as
// long as it lived: some 32 MB for each client that had sent a large frame.
constexpr int kOwnPagesFrom = 512 * 1024;
[[maybe_unused]] const int largeBlocksOwnPages = mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);

// Constant-initialised, so reading it never allocates or runs a constructor.
thread_local AllocAuditThreadRecord tlsRecord;
thread_local uint64_t tlsBytesAsked = 0;

void countAllocation(std::size_t size) noexcept {
    tlsBytesAsked += size;
    if (tlsRecord.depth != 0) ++tlsRecord.allocations;
}

void countFree(void* p) noexcept {
    if (p && tlsRecord.depth != 0) ++tlsRecord.frees;
}

void* allocateOrThrow(std::size_t size) {
    countAllocation(size);
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t al) {
    countAllocation(size);
    std::size_t alignment = static_cast<std::size_t>(al);
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (size == 0) size = 1;
    for (;;) {
        void* p = nullptr;
        if (posix_memalign(&p, alignment, size) == 0) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    if (!p) return;
    countFree(p);
    std::free(p);
}
}  // namespace

AllocAuditThreadRecord& allocAuditThreadRecord() noexcept { return tlsRecord; }
uint64_t heapBytesAskedOnThisThread() noexcept { return tlsBytesAsked; }

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocateOrThrow(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocateOrThrow(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t al) { return allocateAlignedOrThrow(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return allocateAlignedOrThrow(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    try { return allocateAlignedOrThrow(size, al); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    try { return allocateAlignedOrThrow(size, al); } catch (...) { return nullptr; }
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
