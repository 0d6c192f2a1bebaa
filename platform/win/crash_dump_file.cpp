// The crash dump's file and its writing, in the project's own format: all of
// it runs inside the unhandled-exception filter, so it allocates nothing,
// takes no lock and calls only async-signal-safe functions.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/hex_digits.h"
#include "platform/win/descriptor_write.h"
#include "platform/win/fault.h"

namespace {

// Lives in static storage: the filter may run after the heap is damaged.
class DumpFile final : public KernelObject {
public:
    explicit DumpFile(int fd) : fd(fd) {}
    ~DumpFile() override { close(fd); }
    int fd;

protected:
    void dispose() override { this->~DumpFile(); }
};
alignas(DumpFile) unsigned char dumpFileStorage[sizeof(DumpFile)];

// A process handle that closing never frees, like Windows' pseudo-handle.
class PseudoProcess final : public KernelObject {
protected:
    void dispose() override {}
};

// Writes the dump's pieces until one fails, and keeps that failure's errno
// (async-signal-safe).
class DumpWriter {
public:
    explicit DumpWriter(int fd) : fd(fd) {}
    void bytes(const char* s, size_t n) {
        size_t done = 0;
        if (!error && !writeAll(fd, s, n, done)) error = errno ? errno : EIO;
    }
    void text(const char* s) { bytes(s, std::strlen(s)); }
    void hex(uint64_t v) {
        char buf[18] = {'0', 'x'};
        writeHexDigits(v, buf + 2, 16);
        bytes(buf, sizeof buf);
    }
    int failure() const { return error; }

private:
    int fd;
    int error = 0;
};

// The dump's path as the bytes Linux names it by, converted without
// allocating; false when it does not fit.
constexpr size_t kDumpPathBytes = 4096;
bool pathBytesOf(LPCWSTR path, char (&bytes)[kDumpPathBytes]) {
    size_t n = 0;
    for (size_t i = 0; path && path[i]; ++i) {
        char32_t cp = path[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (path[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            if (n + 1 >= sizeof bytes) return false;
            bytes[n++] = static_cast<char>(cp - 0xDC00);
            continue;
        }
        char enc[4];
        size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (len == 1) enc[0] = static_cast<char>(cp);
        else if (len == 2) { enc[0] = static_cast<char>(0xC0 | (cp >> 6)); enc[1] = static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (len == 3) { enc[0] = static_cast<char>(0xE0 | (cp >> 12)); enc[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); enc[2] = static_cast<char>(0x80 | (cp & 0x3F)); }
        else { enc[0] = static_cast<char>(0xF0 | (cp >> 18)); enc[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); enc[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); enc[3] = static_cast<char>(0x80 | (cp & 0x3F)); }
        if (n + len >= sizeof bytes) return false;
        std::memcpy(bytes + n, enc, len);
        n += len;
    }
    bytes[n] = 0;
    return n > 0;
}

// ".tmp-" and eight hexadecimal digits after the dump's name, as the
// programs' own temporary files are named.
constexpr char kTemporaryMark[] = ".tmp-";
constexpr int kTemporaryDigits = 8;
constexpr size_t kTemporarySuffixBytes = sizeof kTemporaryMark - 1 + kTemporaryDigits;
// A name that is taken (a leftover, or planted) is tried again under another.
constexpr uint32_t kTemporaryNameTries = 8;

// Creates a file that did not exist under a name beside `name`, written into
// `temporary`: never a link, a pipe or a device that was there before.
// The descriptor, or -1 with errno set.
int createFreshBeside(const char* name, char* temporary) {
    const size_t length = std::strlen(name);
    std::memcpy(temporary, name, length);
    std::memcpy(temporary + length, kTemporaryMark, sizeof kTemporaryMark - 1);
    char* digits = temporary + length + sizeof kTemporaryMark - 1;
    digits[kTemporaryDigits] = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint32_t seed = uint32_t(getpid()) * 0x9E3779B1u ^ uint32_t(now.tv_nsec);
    int fd = -1;
    for (uint32_t attempt = 0; attempt < kTemporaryNameTries && fd < 0; ++attempt) {
        writeHexDigits(seed + attempt * 0x9E3779B9u, digits, kTemporaryDigits);
        fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// The Windows error nearest to a failed file call's errno (async-signal-safe).
DWORD dumpErrorOf(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case EIO: return ERROR_WRITE_FAULT;
        default: return ERROR_ACCESS_DENIED;
    }
}

}  // namespace

HANDLE createDumpFileW(LPCWSTR path) {
    char name[kDumpPathBytes];
    if (!pathBytesOf(path, name)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    char temporary[sizeof name + kTemporarySuffixBytes];
    const int fd = createFreshBeside(name, temporary);
    if (fd < 0) {
        SetLastError(dumpErrorOf(errno));
        return INVALID_HANDLE_VALUE;
    }
    // The fresh file takes the dump's name: whatever held it (an older dump, a
    // link, a pipe) is replaced as a whole, never opened or written through.
    if (rename(temporary, name) != 0) {
        SetLastError(dumpErrorOf(errno));
        unlink(temporary);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    return new (dumpFileStorage) DumpFile(fd);
}

HANDLE GetCurrentProcess() {
    static PseudoProcess self;
    return &self;
}

BOOL MiniDumpWriteDump(HANDLE, DWORD processId, HANDLE file, DWORD dumpType,
                       const MINIDUMP_EXCEPTION_INFORMATION* exception, const void*, const void*) {
    auto* out = dynamic_cast<DumpFile*>(file);
    if (!out) return FALSE;
    DumpWriter dump(out->fd);
    const EXCEPTION_RECORD* record =
        exception && exception->ExceptionPointers ? exception->ExceptionPointers->ExceptionRecord : nullptr;
    dump.text("VOCARI-DUMP 1\ncode ");
    dump.hex(record ? record->ExceptionCode : 0);
    dump.text("\naddress ");
    dump.hex(record ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0);
    dump.text("\nthread ");
    dump.hex(exception ? exception->ThreadId : 0);
    dump.text("\nprocess ");
    dump.hex(processId);
    dump.text("\ntype ");
    dump.hex(dumpType);
    dump.text("\nmaps\n");
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = read(maps, buf, sizeof buf)) > 0) dump.bytes(buf, static_cast<size_t>(r));
        close(maps);
    }
    if (dump.failure()) {
        SetLastError(dumpErrorOf(dump.failure()));
        return FALSE;
    }
    return TRUE;
}
