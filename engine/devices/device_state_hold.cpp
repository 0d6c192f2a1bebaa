/*
 * Takes and frees the shared word for the device thread, sleeping 250 microseconds between tries.
 */
#include "engine/devices/device_state_hold.h"

#include <chrono>
#include <thread>

namespace {
constexpr uint32_t kFree = 0;
constexpr uint32_t kDeviceHolds = 2;
}  // namespace

bool holdDeviceState(DeviceStateLock& lock) {
    // Only the device thread stores this value, so finding it means an outer call holds the lock
    // and must be the one to free it.
    if (lock.word.load(std::memory_order_acquire) == kDeviceHolds) return false;
    lock.deviceWaiting.store(1, std::memory_order_release);
    for (;;) {
        uint32_t expected = kFree;
        if (lock.word.compare_exchange_strong(expected, kDeviceHolds, std::memory_order_acquire)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

void releaseDeviceState(DeviceStateLock& lock) {
    lock.word.store(kFree, std::memory_order_release);
    lock.deviceWaiting.store(0, std::memory_order_release);
}
