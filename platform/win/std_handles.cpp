/*
 * Hands out two static objects as the handles of standard output and standard error, and lets
 * WriteFile write to those two alone.
 */
#include "platform/win/std_handles.h"

#include <unistd.h>

#include "platform/win/descriptor_write.h"

namespace {

// In static storage, never freed: a fault handler may use it after the heap is damaged.
class StdStream final : public KernelObject {
public:
    explicit StdStream(int fd) : fd(fd) {}
    const int fd;

protected:
    void dispose() override {}
};

StdStream standardOutput{STDOUT_FILENO};
StdStream standardError{STDERR_FILENO};

}  // namespace

HANDLE GetStdHandle(DWORD which) {
    if (which == STD_OUTPUT_HANDLE) return &standardOutput;
    if (which == STD_ERROR_HANDLE) return &standardError;
    return nullptr;
}

BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void*) {
    if (written) *written = 0;
    // The handle is compared by address before the cast, so a foreign or stale one is refused
    // without being dereferenced.
    auto* stream = file == &standardOutput || file == &standardError ? static_cast<StdStream*>(file) : nullptr;
    if (!stream) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::size_t done = 0;
    const bool all = writeAll(stream->fd, bytes, count, done);
    // Reported on failure too, so the caller can see how much of a partial write went out.
    if (written) *written = static_cast<DWORD>(done);
    if (!all) SetLastError(ERROR_WRITE_FAULT);
    return all ? TRUE : FALSE;
}
