#include "platform/win/heap.h"

#include <malloc.h>

// Under a sanitizer the heap is the sanitizer's own: the C library's trim
// would set up arenas nothing allocates from, and the C library then aborts
// when a thread that never used them exits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOCARI_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VOCARI_SANITIZER_HEAP 1
#endif
#endif

namespace {

// In static storage, never freed, like the heap it names.
class ProcessHeap final : public KernelObject {
protected:
    void dispose() override {}
};

ProcessHeap processHeap;

}  // namespace

HANDLE GetProcessHeap() { return &processHeap; }

SIZE_T HeapCompact(HANDLE heap, DWORD) {
    if (heap != &processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
#if defined(VOCARI_SANITIZER_HEAP)
    return 0;
#else
    malloc_trim(0);
    return SIZE_T(mallinfo2().fordblks);
#endif
}
