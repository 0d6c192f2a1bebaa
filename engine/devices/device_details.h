#pragma once
// Reading an endpoint's device-format blob into its record, and the one-line
// console text that start-up and the change monitor print for an endpoint.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/devices/device_info.h"

// Fills channels, sampleRate, bits, valid bits and isFloat from a WAVEFORMATEX
// (18 bytes or more) or WAVEFORMATEXTENSIBLE (40 bytes or more) blob; a null
// or shorter blob leaves the record as it is.
void readDeviceFormatBlob(const uint8_t* blob, size_t bytes, DeviceInfo& info);
// "  (id=X, native 48000 Hz 32-bit (24 valid) pcm, 2 ch)" or "  (id=X, native format unreadable)".
std::string formatDeviceDetails(const DeviceInfo& info);
