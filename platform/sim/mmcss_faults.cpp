/*
 * Keeps the injected error in one process-wide atomic, so threads set and read it without a lock.
 */
#include "platform/sim/mmcss_faults.h"

#include <atomic>

namespace {
std::atomic<DWORD> mmcssError{0};
}

void injectMmcssFailure(DWORD error) { mmcssError.store(error); }
DWORD mmcssFault() { return mmcssError.load(std::memory_order_relaxed); }
