#pragma once
// The SetupAPI and configuration-manager calls the engine's start-up report,
// the virtual endpoint matching and the driver setup tool make: device sets
// by enumerator, device properties, driver keys, devnode status, device
// interfaces by path, and the install and removal operations.
#include "platform/win/handles.h"
#include "platform/win/registry.h"

struct HDEVINFO__;
using HDEVINFO = HDEVINFO__*;
struct HWND__;
using HWND = HWND__*;
using DEVINST = DWORD;
using CONFIGRET = DWORD;
using DI_FUNCTION = DWORD;

inline HDEVINFO const INVALID_DEVINFO_HANDLE = reinterpret_cast<HDEVINFO>(~uintptr_t(0));
inline HKEY const INVALID_HKEY_VALUE = reinterpret_cast<HKEY>(~uintptr_t(0));

constexpr DWORD DIGCF_DEFAULT = 0x1;
constexpr DWORD DIGCF_PRESENT = 0x2;
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

constexpr DWORD SPDRP_DEVICEDESC = 0x0;
constexpr DWORD SPDRP_HARDWAREID = 0x1;
constexpr DWORD SPDRP_CLASS = 0x7;
constexpr DWORD SPDRP_CLASSGUID = 0x8;
constexpr DWORD SPDRP_DRIVER = 0x9;

constexpr DWORD DICS_FLAG_GLOBAL = 0x1;
constexpr DWORD DIREG_DEV = 0x1;
constexpr DWORD DIREG_DRV = 0x2;
constexpr DWORD DICD_GENERATE_ID = 0x1;
constexpr DI_FUNCTION DIF_REMOVE = 0x05;
constexpr DI_FUNCTION DIF_REGISTERDEVICE = 0x19;
constexpr DWORD INSTALLFLAG_FORCE = 0x1;
constexpr DWORD DIIRFLAG_FORCE_INF = 0x2;

constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;

// Configuration manager.
constexpr CONFIGRET CR_SUCCESS = 0x0;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0xD;
constexpr ULONG DN_DRIVER_LOADED = 0x2;
constexpr ULONG DN_STARTED = 0x8;
constexpr ULONG DN_NEED_RESTART = 0x100;
constexpr ULONG DN_HAS_PROBLEM = 0x400;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DEVINST DevInst;
    uintptr_t Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    uintptr_t Reserved;
};

// Variable-sized: cbSize is the size of the fixed part (8, as 64-bit Windows has it).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
constexpr DWORD kDeviceInterfaceDetailFixedSize = 8;

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* valueType,
                                       BYTE* buffer, DWORD bufferBytes, DWORD* requiredBytes);
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, const BYTE* buffer,
                                       DWORD bufferBytes);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, LPWSTR id, DWORD idChars, DWORD* requiredChars);
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile, DWORD keyType,
                          REGSAM access);
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, LPCWSTR path, DWORD flags, SP_DEVICE_INTERFACE_DATA* iface);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                                      DWORD* requiredBytes, SP_DEVINFO_DATA* device);
// A new element named by a class name (DICD_GENERATE_ID: ROOT\<name>\NNNN).
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR name, const GUID* classGuid, LPCWSTR description, HWND parent,
                              DWORD flags, SP_DEVINFO_DATA* device);
// DIF_REGISTERDEVICE adds the new element to the machine; DIF_REMOVE removes a device.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device);
BOOL DiUninstallDevice(HWND parent, HDEVINFO set, SP_DEVINFO_DATA* device, DWORD flags, BOOL* needReboot);
// Stages a driver package (its INF must exist).
BOOL DiInstallDriverW(HWND parent, LPCWSTR infPath, DWORD flags, BOOL* needReboot);
// Binds the INF's driver to every device with the hardware id: the driver
// key gets the INF's DriverVer version and date, and ProviderName.
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND parent, LPCWSTR hardwareId, LPCWSTR infPath, DWORD flags,
                                        BOOL* needReboot);
BOOL SetupDiGetINFClassW(LPCWSTR infPath, GUID* classGuid, LPWSTR className, DWORD classNameChars,
                         DWORD* requiredChars);

CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST device, ULONG flags);
