/*
 * Serves committed read-write memory from anonymous mmap pages, with one hidden page in front of
 * each block so that the release can find the length to unmap.
 */
#include "platform/win/virtual_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

// The mapping's length lives in a header page in front of the caller's
// pages, as VirtualFree is given no size.
constexpr size_t kPage = 4096;

}  // namespace

void* VirtualAlloc(void* address, SIZE_T bytes, DWORD allocationType, DWORD protect) {
    if (address || bytes == 0 || !(allocationType & MEM_COMMIT) || protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Whole pages plus the header page: 5000 bytes give 4096 + 8192 = 12288.
    size_t length = kPage + (bytes + kPage - 1) / kPage * kPage;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *static_cast<size_t*>(base) = length;
    return static_cast<uint8_t*>(base) + kPage;
}

BOOL VirtualFree(void* address, SIZE_T bytes, DWORD freeType) {
    if (!address || bytes != 0 || freeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Works only for an address VirtualAlloc returned, since the length is read from the page in
    // front of it.
    void* base = static_cast<uint8_t*>(address) - kPage;
    return ::munmap(base, *static_cast<size_t*>(base)) == 0;
}
