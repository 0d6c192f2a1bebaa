#include "platform/win/device_io.h"

#include "common/bus_protocol.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/fault.h"

HANDLE openDiskFile(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD attributeFlags);

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition, DWORD flags,
                   HANDLE) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Ordinary files (platform/win/disk_files.h); device names begin "\\.\".
    if (WideString(name).rfind(u"\\\\.\\", 0) != 0) return openDiskFile(name, access, share, disposition, flags);
    if (WideString(name) != VOCARI_CONTROL_DEVICE_NAME || disposition != OPEN_EXISTING) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = openVirtualDriverControlDevice();
    if (!h) {
        // No device object: the driver is not installed, its memory could not
        // be made (a file size limit, which stands for a full disk here), or
        // what stands at its memory's name or lock is not this user's to use.
        const DriverMapping::Failure failure = driverMemoryFailure();
        if (failure.kind == DriverMapping::Failure::Refused) reportSimRefusal(failure.text);
        SetLastError(failure.kind == DriverMapping::Failure::None      ? ERROR_FILE_NOT_FOUND
                     : failure.kind == DriverMapping::Failure::NotMade ? ERROR_DISK_FULL
                                                                       : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* bytesReturned, OVERLAPPED* overlapped) {
    if (bytesReturned) *bytesReturned = 0;
    auto* dev = (device && device != INVALID_HANDLE_VALUE) ? dynamic_cast<DeviceObject*>(device) : nullptr;
    if (!dev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return dev->ioControl(code, in, inBytes, out, outBytes, bytesReturned);
}
