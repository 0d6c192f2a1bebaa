/*
 * Serves named shared memory out of POSIX shared-memory objects. A name is hashed into a POSIX
 * name, the object behind it is created or opened, and the descriptor is kept in a MappingObject
 * that the caller holds as a HANDLE. Mapping a view takes the object's size from that descriptor
 * and records the view's length in a process-wide table, because munmap needs a length and the
 * unmap call gets just an address. The narrow entry points widen the name and go through the wide
 * ones.
 */
#include "platform/win/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_shared_memory.h"
#include "platform/win/text.h"

namespace {

class MappingObject final : public KernelObject {
public:
    // Takes over fd. An owner also removes the POSIX name when the last reference goes; openers
    // leave the name alone.
    MappingObject(int fd, std::string shmName, bool owner) : fd(fd), shmName(std::move(shmName)), owner(owner) {}
    ~MappingObject() override {
        close(fd);
        if (owner) shm_unlink(shmName.c_str());
    }
    int fd;
    std::string shmName;
    bool owner;
};

// Guards the table in views(), which maps a view's start address to its length. Hold it for each
// use of the table.
std::mutex viewsMutex;
std::map<const void*, size_t>& views() {
    static std::map<const void*, size_t> m;
    return m;
}

// One POSIX name per (sim root, mapping name): the hash keeps it short and
// free of '/', and the root's prefix lets the machine's removal find it.
std::string shmNameFor(LPCWSTR name) {
    std::string utf8;
    const int need = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (need > 1) {
        // The count includes the terminating null, which std::string must not keep: a three-letter
        // ASCII name gives need 4, is converted into 4 bytes and cut back to 3.
        utf8.resize(static_cast<size_t>(need));
        WideCharToMultiByte(CP_ACP, 0, name, -1, utf8.data(), need, nullptr, nullptr);
        utf8.resize(static_cast<size_t>(need - 1));
    }
    char hash[32];
    std::snprintf(hash, sizeof hash, "map-%016zx", std::hash<std::string>{}(utf8));
    return simSharedMemoryName(hash);
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE, SECURITY_ATTRIBUTES*, DWORD, DWORD sizeHigh, DWORD sizeLow, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const std::string shm = shmNameFor(name);
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. sizeHigh 1 with
    // sizeLow 0 asks for 4 GiB.
    const size_t size = static_cast<size_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
    int fd = createSimSharedObject(shm, size, [](int) { return true; });
    if (fd < 0 && errno == EEXIST) {
        // Another process's mapping of that name, which this one shares only
        // when it is this user's alone and of the size asked for.
        std::string refusal;
        fd = openSimSharedObject(shm, O_RDWR, {size}, refusal);
        if (fd < 0) {
            if (!refusal.empty()) reportSimRefusal(refusal);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // The call succeeds here, so the last error is the caller's one sign that it joined an
        // existing mapping; the fresh path below sets ERROR_SUCCESS for the same reason.
        SetLastError(ERROR_ALREADY_EXISTS);
        return new MappingObject(fd, shm, false);
    }
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return new MappingObject(fd, shm, true);
}

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string shm = shmNameFor(name);
    std::string refusal;
    // The opener does not know the size; a mapping is never empty.
    const int fd = openSimSharedObject(shm, (access & FILE_MAP_WRITE) ? O_RDWR : O_RDONLY, {1, true}, refusal);
    if (fd < 0) {
        if (!refusal.empty()) reportSimRefusal(refusal);
        // errno is consulted only when refusal is empty, and then reportSimRefusal has not run and
        // cannot have changed it.
        SetLastError(refusal.empty() && errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return new MappingObject(fd, shm, false);
}

void* MapViewOfFile(HANDLE h, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    auto* m = dynamic_cast<MappingObject*>(h);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    struct stat st {};
    fstat(m->fd, &st);
    const off_t offset = static_cast<off_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow);
    // Zero means the rest of the object from the offset on: 8192 bytes with offset 4096 gives a
    // view of 4096.
    if (bytes == 0) bytes = static_cast<SIZE_T>(st.st_size - offset);
    if (offset + static_cast<off_t>(bytes) > st.st_size) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const int prot = (access & FILE_MAP_WRITE) ? PROT_READ | PROT_WRITE : PROT_READ;
    // The view does not depend on the descriptor staying open, so it outlives the mapping's
    // handle. mmap wants a page-aligned offset and fails on others.
    void* view = mmap(nullptr, bytes, prot, MAP_SHARED, m->fd, offset);
    if (view == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(viewsMutex);
    views()[view] = bytes;
    return view;
}

BOOL UnmapViewOfFile(const void* view) {
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(viewsMutex);
        auto it = views().find(view);
        if (it == views().end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        bytes = it->second;
        // The entry goes before the munmap: once the address is free, another thread may be given
        // it for a new view, whose entry a later erase would remove.
        views().erase(it);
    }
    munmap(const_cast<void*>(view), bytes);
    return TRUE;
}

HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attrs, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
    // A null name is passed on, so the wide form alone decides which error it gets.
    if (!name) return CreateFileMappingW(file, attrs, protect, sizeHigh, sizeLow, nullptr);
    const WideString wide = widenLossless(name);
    return CreateFileMappingW(file, attrs, protect, sizeHigh, sizeLow, wide.c_str());
}

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
    if (!name) return OpenFileMappingW(access, inherit, nullptr);
    const WideString wide = widenLossless(name);
    return OpenFileMappingW(access, inherit, wide.c_str());
}
