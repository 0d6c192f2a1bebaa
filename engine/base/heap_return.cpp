#include "engine/base/heap_return.h"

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

void returnFreeHeapToSystem() noexcept {
#if !defined(VOCARI_SANITIZER_HEAP)
    malloc_trim(0);
#endif
}
