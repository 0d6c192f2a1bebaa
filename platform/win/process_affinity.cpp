#include "platform/win/process_affinity.h"

#include <sched.h>
#include <unistd.h>

#include "platform/win/fault.h"

namespace {

// The processors of `cpus` below 64, one bit each.
DWORD_PTR maskOf(const cpu_set_t& cpus) {
    DWORD_PTR mask = 0;
    for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus)) mask |= DWORD_PTR(1) << cpu;
    return mask;
}

// The machine's processors that are online, as a mask of the first 64.
DWORD_PTR systemMaskOf() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return 1;
    if (online >= 64) return ~DWORD_PTR(0);
    return (DWORD_PTR(1) << online) - 1;
}

}  // namespace

BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask) {
    if (process != GetCurrentProcess() || !processMask || !systemMask) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The process's set is its first thread's: what it was started with
    // (taskset, a container) or restricted to since; a later thread may have
    // narrowed only its own.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(getpid(), sizeof cpus, &cpus) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *processMask = maskOf(cpus);
    *systemMask = systemMaskOf() | *processMask;
    if (*processMask == 0) SetLastError(ERROR_INVALID_HANDLE);  // every processor it may use lies past the first 64
    return *processMask != 0 ? TRUE : FALSE;
}
