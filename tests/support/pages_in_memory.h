#pragma once
// How many pages of a range are not in memory: a page a real-time thread
// touches first takes its fault there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

inline size_t pagesNotInMemory(const void* begin, size_t bytes) {
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = uintptr_t(begin) / page * page;
    const size_t length = uintptr_t(begin) + bytes - from;
    std::vector<unsigned char> resident((length + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(from), length, resident.data()) != 0) return resident.size();
    size_t missing = 0;
    for (unsigned char r : resident) missing += (r & 1) == 0;
    return missing;
}
