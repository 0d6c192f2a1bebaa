#include "platform/sim/machine_sleep.h"

#include <atomic>

namespace {
std::atomic<uint64_t> sleptMs{0};
}  // namespace

void simulateMachineSleep(uint64_t milliseconds) { sleptMs.fetch_add(milliseconds, std::memory_order_relaxed); }
void clearMachineSleep() { sleptMs.store(0, std::memory_order_relaxed); }
uint64_t machineSleptMs() noexcept { return sleptMs.load(std::memory_order_relaxed); }
