#include "platform/win/fault.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "common/hex_digits.h"
#include "platform/win/descriptor_write.h"
#include "platform/win/fault_stack.h"
#include "platform/win/fault_guard.h"

namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> currentFilter{nullptr};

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

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    divertFaultToGuard(sig, info, context);  // returns only when no guard takes it
    EXCEPTION_RECORD record{};
    record.ExceptionCode = statusForSignal(sig);
    record.ExceptionAddress = info ? info->si_addr : nullptr;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = currentFilter.load()) filter(&pointers);
    // The filter has had its say: end the process the way the fault would have.
    signal(sig, SIG_DFL);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, sig);
    sigprocmask(SIG_UNBLOCK, &pending, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void installMainThreadStack() {
    // The installing (main) thread's stack is never destroyed, so a fault while
    // the process exits is still reported.
    alignas(FaultStack) static unsigned char mainThreadStack[sizeof(FaultStack)];
    new (mainThreadStack) FaultStack;
}

void installFatalHandlers() {
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    // No SA_RESETHAND: a fault a guard contains must find the handler again.
    // A fault inside the handler itself still ends the process, since the
    // signal stays blocked while it runs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
}

// Async-signal-safe writers.
void putBytes(int fd, const char* s, size_t n) {
    size_t done = 0;
    writeAll(fd, s, n, done);
}
void putText(int fd, const char* s) { putBytes(fd, s, std::strlen(s)); }
void putHex(int fd, uint64_t v) {
    char buf[18] = {'0', 'x'};
    writeHexDigits(v, buf + 2, 16);
    putBytes(fd, buf, sizeof buf);
}

}  // namespace

DWORD statusForSignal(int sig) {
    switch (sig) {
        case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGFPE: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        default: return EXCEPTION_ACCESS_VIOLATION;
    }
}

void ensureFaultHandlers() {
    static const bool installed = (installFatalHandlers(), true);
    (void)installed;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    static const bool stackInstalled = (installMainThreadStack(), true);
    (void)stackInstalled;
    ensureFaultHandlers();
    return currentFilter.exchange(filter);
}

HANDLE createDumpFileW(LPCWSTR path) {
    // Convert without allocating: the path is at most a few hundred units.
    char bytes[4096];
    size_t n = 0;
    for (size_t i = 0; path && path[i]; ++i) {
        char32_t cp = path[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (path[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            if (n + 1 >= sizeof bytes) return INVALID_HANDLE_VALUE;
            bytes[n++] = static_cast<char>(cp - 0xDC00);
            continue;
        }
        char enc[4];
        size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (len == 1) enc[0] = static_cast<char>(cp);
        else if (len == 2) { enc[0] = static_cast<char>(0xC0 | (cp >> 6)); enc[1] = static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (len == 3) { enc[0] = static_cast<char>(0xE0 | (cp >> 12)); enc[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); enc[2] = static_cast<char>(0x80 | (cp & 0x3F)); }
        else { enc[0] = static_cast<char>(0xF0 | (cp >> 18)); enc[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); enc[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); enc[3] = static_cast<char>(0x80 | (cp & 0x3F)); }
        if (n + len >= sizeof bytes) return INVALID_HANDLE_VALUE;
        std::memcpy(bytes + n, enc, len);
        n += len;
    }
    bytes[n] = 0;
    const int fd = open(bytes, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return INVALID_HANDLE_VALUE;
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
    const int fd = out->fd;
    const EXCEPTION_RECORD* record =
        exception && exception->ExceptionPointers ? exception->ExceptionPointers->ExceptionRecord : nullptr;
    putText(fd, "VOCARI-DUMP 1\ncode ");
    putHex(fd, record ? record->ExceptionCode : 0);
    putText(fd, "\naddress ");
    putHex(fd, record ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0);
    putText(fd, "\nthread ");
    putHex(fd, exception ? exception->ThreadId : 0);
    putText(fd, "\nprocess ");
    putHex(fd, processId);
    putText(fd, "\ntype ");
    putHex(fd, dumpType);
    putText(fd, "\nmaps\n");
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = read(maps, buf, sizeof buf)) > 0) putBytes(fd, buf, static_cast<size_t>(r));
        close(maps);
    }
    return TRUE;
}
