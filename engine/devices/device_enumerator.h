#pragma once
// Lists the machine's active capture and render endpoints into plain records,
// freshly on every call: at start-up, after every hot-plug, and (one endpoint
// at a time, readDeviceInfo) for the change monitor's lines.
#include <string>
#include <vector>

#include "engine/devices/device_info.h"
#include "platform/win/mmdevice.h"

// Joins the multithreaded apartment for the calling thread (tolerating one of
// another model) and balances its own initialisation. COM failures are
// reported only through the list's `error`.
DeviceList enumerateDevices();
// The active endpoints of one flow in collection order; `defaultId` marks the default.
std::vector<DeviceInfo> enumEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::string& defaultId);
// Resets `info` and fills it from the endpoint; false only for a null device.
// `isDefault` is left false: the caller knows the default.
bool readDeviceInfo(IMMDevice* device, DeviceInfo& info);
// The id of the flow's console default, or empty when there is none.
std::string defaultEndpointId(IMMDeviceEnumerator* enumerator, EDataFlow flow);
