#pragma once
// Opening a device by name and sending it I/O control requests: the calls the
// engine and the ASIO bridge use to talk to the virtual audio driver's
// control device. Only the driver's control device can be opened here.
#include "platform/win/files.h"
#include "platform/win/handles.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (2) when no such device
// exists (the driver is not installed), with ERROR_DISK_FULL (112) when the
// driver's memory could not be made past a file size limit, and with
// ERROR_ACCESS_DENIED (5), after a line on standard error naming it, when the
// driver's memory or lock is refused. A name that is not a device's
// ("\\.\...") opens an ordinary file (disk_files.h).
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);

// Synchronous only (overlapped must be null). Non-zero on success; on failure
// GetLastError() holds the driver's error number.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* inBuffer, DWORD inBytes, void* outBuffer, DWORD outBytes,
                     DWORD* bytesReturned, OVERLAPPED* overlapped);

// A kernel object that answers DeviceIoControl.
class DeviceObject : public KernelObject {
public:
    virtual BOOL ioControl(DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned) = 0;
};
