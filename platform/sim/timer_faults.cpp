#include "platform/sim/timer_faults.h"

#include <atomic>

namespace {
std::atomic<DWORD> highResolutionError{0};
std::atomic<DWORD> standardError{0};
std::atomic<uint32_t> setFailuresLeft{0};
std::atomic<DWORD> setError{0};
std::atomic<uint32_t> lateFiresLeft{0};
std::atomic<uint32_t> lateFireMs{0};

uint32_t takeOne(std::atomic<uint32_t>& left) {
    uint32_t n = left.load(std::memory_order_relaxed);
    while (n > 0)
        if (left.compare_exchange_weak(n, n - 1)) return 1;
    return 0;
}
}  // namespace

void injectHighResolutionTimerFailure(DWORD error) { highResolutionError.store(error); }
void injectStandardTimerFailure(DWORD error) { standardError.store(error); }
void injectSetTimerFailures(uint32_t count, DWORD error) {
    setError.store(error);
    setFailuresLeft.store(count);
}
void injectLateTimerFires(uint32_t count, uint32_t ms) {
    lateFireMs.store(ms);
    lateFiresLeft.store(count);
}
void clearTimerFaults() {
    highResolutionError.store(0);
    standardError.store(0);
    setFailuresLeft.store(0);
    lateFiresLeft.store(0);
}

DWORD highResolutionTimerFault() { return highResolutionError.load(std::memory_order_relaxed); }
DWORD standardTimerFault() { return standardError.load(std::memory_order_relaxed); }
DWORD takeSetTimerFault() { return takeOne(setFailuresLeft) ? setError.load() : 0; }
uint32_t takeLateTimerFire() {
    if (lateFiresLeft.load(std::memory_order_relaxed) == 0) return 0;
    return takeOne(lateFiresLeft) ? lateFireMs.load() : 0;
}
bool lateTimerFirePending() { return lateFiresLeft.load(std::memory_order_relaxed) > 0; }
