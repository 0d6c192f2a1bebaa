/*
 * Reads a process's CPU time and read totals from its stat and io files under /proc. One entry
 * point takes a pid and returns CPU time and bytes read, the other takes a process handle and
 * fills Windows I/O counters; the two share the io reader.
 */
#include "platform/win/process_accounting.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/win/process_object.h"

namespace {
bool readCpuTime(pid_t pid, uint64_t& cpuTime) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char text[1024];
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = 0;
    // The name in parentheses may itself hold spaces or ')', so parsing starts after the last one:
    // in "7 (a) b) S" that is just before S.
    const char* close = std::strrchr(text, ')');
    unsigned long long user = 0, kernel = 0;
    // Fields 14 and 15 (utime, stime) follow the eleven after the name.
    if (!close || std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                              &kernel) != 2)
        return false;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return false;
    // Converts ticks to 100-nanosecond units: at 100 ticks a second each is 100000 units, so 250
    // ticks give 25000000, or 2.5 seconds.
    cpuTime = (user + kernel) * (10000000ULL / uint64_t(ticksPerSecond));
    return true;
}

bool readIoCounters(pid_t pid, uint64_t& bytesRead, uint64_t& readCalls) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char line[128];
    bool haveBytes = false;
    while (std::fgets(line, sizeof line, file)) {
        unsigned long long value = 0;
        if (std::sscanf(line, "rchar: %llu", &value) == 1) {
            bytesRead = value;
            haveBytes = true;
        } else if (std::sscanf(line, "syscr: %llu", &value) == 1) {
            readCalls = value;
        }
    }
    std::fclose(file);
    // Only the byte count decides success; without a syscr line readCalls keeps the caller's
    // value.
    return haveBytes;
}
}  // namespace

// The outputs count only on true: cpuTime may already be set when the io read fails.
bool readProcessAccounting(pid_t pid, uint64_t& cpuTime, uint64_t& bytesRead) {
    uint64_t calls = 0;
    return readCpuTime(pid, cpuTime) && readIoCounters(pid, bytesRead, calls);
}

BOOL GetProcessIoCounters(HANDLE process, IO_COUNTERS* counters) {
    auto* p = dynamic_cast<ProcessObject*>(process);
    if (!p || !counters) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t bytes = 0, calls = 0;
    if (!readIoCounters(p->pid, bytes, calls)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *counters = IO_COUNTERS{};
    counters->ReadTransferCount = bytes;
    counters->ReadOperationCount = calls;
    return TRUE;
}
