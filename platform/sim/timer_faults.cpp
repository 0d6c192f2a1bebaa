#include "platform/sim/timer_faults.h"

#include <atomic>

namespace {
std::atomic<DWORD> highResolutionError{0};
std::atomic<DWORD> standardError{0};
std::atomic<uint32_t> setFailuresLeft{0};
std::atomic<DWORD> setError{0};
}  // namespace

void injectHighResolutionTimerFailure(DWORD error) { highResolutionError.store(error); }
void injectStandardTimerFailure(DWORD error) { standardError.store(error); }
void injectSetTimerFailures(uint32_t count, DWORD error) {
    setError.store(error);
    setFailuresLeft.store(count);
}
void clearTimerFaults() {
    highResolutionError.store(0);
    standardError.store(0);
    setFailuresLeft.store(0);
}

DWORD highResolutionTimerFault() { return highResolutionError.load(std::memory_order_relaxed); }
DWORD standardTimerFault() { return standardError.load(std::memory_order_relaxed); }
DWORD takeSetTimerFault() {
    uint32_t left = setFailuresLeft.load(std::memory_order_relaxed);
    while (left > 0)
        if (setFailuresLeft.compare_exchange_weak(left, left - 1)) return setError.load();
    return 0;
}
