#pragma once
// One ASIO driver registered on the machine (a key under HKLM SOFTWARE\ASIO).
#include <string>

struct AsioDriverInfo {
    std::string name;   // the driver's key name
    std::string clsid;  // the key's "CLSID" value, at most 127 characters
};
