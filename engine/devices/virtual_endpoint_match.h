#pragma once
// Recognises the virtual driver's buses and sources among the machine's
// endpoints by where they sit in the kernel-streaming topology, never by
// their names, so renamed endpoints still land in the right slot.
#include <array>

#include "engine/devices/com_ref.h"
#include "platform/win/device_topology.h"
#include "platform/win/mmdevice.h"

// Bus or source number 1 to 6 of a wave filter's device id, 0 for none; on a
// match `filterPath` (when given) receives the id from its "\\?\" onward.
int busFromFilterPath(const WideString& deviceId, WideString* filterPath = nullptr);
int sourceFromFilterPath(const WideString& deviceId, WideString* filterPath = nullptr);
// True when the device behind the interface path carries the driver's hardware id.
bool isVirtualDeviceInterface(const WideString& interfacePath);

using VirtualHardwareCheck = bool (*)(const WideString& interfacePath);
using VirtualPathParser = int (*)(const WideString& deviceId, WideString* filterPath);

// 1 to 6 for an endpoint attached to the virtual device's filter, else 0. A
// null hardware check matches nothing.
int endpointVirtualNumber(IMMDevice* endpoint, VirtualHardwareCheck check, VirtualPathParser parser);

// Slot n - 1 holds the endpoint with number n.
using VirtualSlots = std::array<ComRef<IMMDevice>, 6>;
// Fills the slots from a collection (may be null); a number claimed by more
// than one endpoint is ambiguous and leaves its slot empty.
void fillVirtualSlots(IMMDeviceCollection* endpoints, VirtualHardwareCheck check, VirtualPathParser parser,
                      VirtualSlots& slots);

// Active endpoints of one flow, or null; COM must be joined on the calling thread.
IMMDeviceCollection* activeCaptureCollection();
IMMDeviceCollection* activeRenderCollection();
