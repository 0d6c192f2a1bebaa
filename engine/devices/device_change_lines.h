#pragma once
// The parts of the change monitor's console lines: what an endpoint looks
// like now, its label, and where lines go. The drains take the reader and the
// sink as parameters so they can be driven without a machine or a console.
#include <functional>
#include <string>

#include "engine/devices/device_info.h"
#include "platform/win/mmdevice.h"

struct EndpointSnapshot {
    bool readable = false;
    bool isCapture = false;
    DeviceInfo info;  // fresh when not readable
};

using LineSink = std::function<void(const std::string& line)>;
// Fills the snapshot for an endpoint id; returns `readable`. The enumerator may be null.
using EndpointReader = std::function<bool(IMMDeviceEnumerator* enumerator, const WideString& id,
                                          EndpointSnapshot& snapshot)>;

// Opens the endpoint by id and reads its record and data flow.
bool readEndpointById(IMMDeviceEnumerator* enumerator, const WideString& id, EndpointSnapshot& snapshot);
// "[in]  Name", "[out] Name", or "an endpoint that cannot be read now (id=...)".
std::string endpointLabel(const WideString& id, const EndpointSnapshot& snapshot);
// The line and its newline in one write to standard output.
void logToStdout(const std::string& line);

const char* roleText(uint32_t role);
const char* flowText(uint32_t flow);
std::string stateText(uint32_t state);
