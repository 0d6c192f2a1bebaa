#pragma once
// The ASIO drivers registered on the machine (keys under HKLM SOFTWARE\ASIO)
// and the start-up probe of the generic ASIO4ALL driver.
#include <string>
#include <vector>

#include "engine/devices/asio_driver_info.h"
#include "platform/win/registry.h"

struct AsioEngine {
    static std::vector<AsioDriverInfo> enumerateDrivers();
    // The key's "CLSID" text, empty when absent or too long.
    static WideString readClsid(HKEY key);
    // 0 not installed, 1 registered but cannot be created, 2 created and released.
    // Needs a COM apartment on the calling thread.
    static int probeAsio4All(const std::vector<AsioDriverInfo>& drivers);
    static bool isAsio4All(const std::string& name);
};
