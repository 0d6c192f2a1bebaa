/*
 * Hands back the whole pages lying between the last release and the reader.
 */
#include "engine/server/read_once_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void ReadOnceText::releaseBehind() {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounded up, so a page shared with kept text stays: with 4096-byte pages, 5000 becomes 8192.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(released) + page - 1) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
    if (to <= from) return;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    released = reinterpret_cast<const char*>(to);
}
