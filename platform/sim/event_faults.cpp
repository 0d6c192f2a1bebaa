/*
 * Hands out injected errors from a shared atomic countdown.
 */
#include "platform/sim/event_faults.h"

#include <atomic>

namespace {
std::atomic<uint32_t> failuresLeft{0};
std::atomic<DWORD> failureError{0};
}  // namespace

void injectManualResetEventFailures(uint32_t count, DWORD error) {
    // Stored before the count, so whoever takes a failure finds its error.
    failureError.store(error);
    failuresLeft.store(count);
}

void clearEventFaults() { failuresLeft.store(0); }

DWORD takeManualResetEventFault() {
    uint32_t left = failuresLeft.load(std::memory_order_relaxed);
    // A failed swap reloads `left`, so two threads cannot consume the same failure.
    while (left > 0 && !failuresLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0 ? failureError.load() : 0;
}
