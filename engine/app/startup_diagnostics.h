#pragma once
// The two start-up lines that tell, in a user's console log, which Windows the
// engine runs on and what it finds of the virtual audio driver's device.
#include <string>

#include "platform/win/registry.h"
#include "platform/win/setupapi.h"

void printWindowsVersion();
void printDriverIdentity();
// A REG_SZ value as UTF-8, or "unknown".
std::string readRegString(HKEY key, const WCHAR* valueName);
bool hasVirtualDeviceHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device);
