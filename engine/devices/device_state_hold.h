#pragma once
// The device thread's side of the device-state lock: it raises its waiting
// flag so the mix thread stops taking the lock, and spins until the mix
// thread's current pass lets go.
#include "engine/devices/device_state_lock.h"

// True when this call took the lock; false when the device thread already
// held it (a nested call: the outer holder releases it).
bool holdDeviceState(DeviceStateLock& lock);
void releaseDeviceState(DeviceStateLock& lock);

// Holds the lock for a scope when the scope took it.
class DeviceStateHold {
public:
    explicit DeviceStateHold(DeviceStateLock& lock) : lock(lock), took(holdDeviceState(lock)) {}
    ~DeviceStateHold() {
        if (took) releaseDeviceState(lock);
    }
    DeviceStateHold(const DeviceStateHold&) = delete;
    DeviceStateHold& operator=(const DeviceStateHold&) = delete;

private:
    DeviceStateLock& lock;
    bool took;
};
