#pragma once
// The spin word that the device thread and the mix thread share over the
// clock-master and device records: 0 free, 1 held by the mix thread, 2 held
// by the device thread, which raises its waiting flag while it retries.
#include <atomic>
#include <cstdint>

struct DeviceStateLock {
    std::atomic<uint32_t> word{0};
    std::atomic<uint8_t> deviceWaiting{0};
};
