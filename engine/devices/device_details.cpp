/*
 * Decodes the wave-format bytes of an endpoint into its record and renders that record as text.
 * Fields are picked by byte offset, with the extensible part read only when both the tag and the
 * length allow it. The text side treats a sample rate of zero or less as no format.
 */
#include "engine/devices/device_details.h"

#include <cstring>

namespace {

constexpr uint16_t kTagIeeeFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before shifting; a top byte of 0x80 or more shifted by 24 as a signed int
// would not fit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void readDeviceFormatBlob(const uint8_t* blob, size_t bytes, DeviceInfo& info) {
    if (!blob || bytes < 18) return;
    const uint16_t tag = le16(blob);
    info.channels = le16(blob + 2);
    // A rate above the int32_t range turns negative and is then printed as unreadable.
    info.sampleRate = static_cast<int32_t>(le32(blob + 4));
    info.bitsPerSample = le16(blob + 14);
    info.validBitsPerSample = info.bitsPerSample;
    info.isFloat = tag == kTagIeeeFloat;
    if (tag == kTagExtensible && bytes >= 40) {
        // A zero count keeps the container width set above; 24 valid in 32 bits later prints as
        // "32-bit (24 valid)".
        if (const uint16_t valid = le16(blob + 18)) info.validBitsPerSample = valid;
        // Only the sub-format's first three fields are compared.
        info.isFloat = le32(blob + 24) == 3 && le16(blob + 28) == 0 && le16(blob + 30) == 0x0010;
    }
}

std::string formatDeviceDetails(const DeviceInfo& info) {
    std::string text = "  (id=" + info.id;
    if (info.sampleRate <= 0) {
        text += ", native format unreadable";
    } else {
        text += ", native " + std::to_string(info.sampleRate) + " Hz " + std::to_string(info.bitsPerSample) + "-bit";
        if (info.validBitsPerSample > 0 && info.validBitsPerSample != info.bitsPerSample)
            text += " (" + std::to_string(info.validBitsPerSample) + " valid)";
        text += info.isFloat ? " float, " : " pcm, ";
        text += std::to_string(info.channels) + " ch";
    }
    return text + ")";
}
