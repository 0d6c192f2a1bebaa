#pragma once
// How an audio workstation finds an ASIO driver: its entry under HKLM
// SOFTWARE\ASIO names a CLSID, whose InprocServer32 names the library, whose
// class factory makes the driver.
#include <string>

#include "platform/win/asio.h"

// Null with a reason when the driver is not registered or cannot be created.
IASIO* loadRegisteredAsioDriver(const std::string& name, std::string& error);
