#pragma once
// The clock-master state the mix thread copies from the device side at the
// top of each pass, under the device-state lock it takes with one
// compare-exchange and never waits for. A pass that could not take the lock
// reads nothing of the master and runs on the timer.
#include <cstdint>

#include "engine/devices/device_state_lock.h"
#include "platform/win/handles.h"

struct ClockMasterView {
    bool lockHeld = false;
    bool masterPresent = false;
    bool eventActive = false;
    bool withheld = false;
    HANDLE bufferEvent = nullptr;
    HANDLE heldEvent = nullptr;
    int32_t blockFrames = 0;
    uint32_t inputRingCapacity = 0;
    double sampleRate = 0.0;
    char masterName[64] = {};
    uint32_t ringGeneration = 0;
};

// Holds the view for one pass and releases the device-state lock at its end.
class ClockMasterGuard {
public:
    explicit ClockMasterGuard(DeviceStateLock& lock) noexcept : stateLock(lock) {
        if (lock.deviceWaiting.load(std::memory_order_acquire)) return;
        uint32_t expected = 0;
        view.lockHeld = lock.word.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    ~ClockMasterGuard() {
        if (view.lockHeld) {
            view.lockHeld = false;
            stateLock.word.store(0, std::memory_order_release);
        }
    }
    ClockMasterGuard(const ClockMasterGuard&) = delete;
    ClockMasterGuard& operator=(const ClockMasterGuard&) = delete;

    ClockMasterView view;

private:
    DeviceStateLock& stateLock;
};
