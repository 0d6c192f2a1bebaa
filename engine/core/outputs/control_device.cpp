/*
 * Opens the control device with shared read and write access, turning CreateFileW's
 * INVALID_HANDLE_VALUE into null for callers to test.
 */
#include "engine/core/outputs/control_device.h"

#include "common/bus_protocol.h"
#include "platform/win/device_io.h"

HANDLE openControlDevice() {
    HANDLE h = CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}
