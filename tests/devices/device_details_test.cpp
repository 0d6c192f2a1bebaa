/*
 * Feeds hand-built wave format blobs to readDeviceFormatBlob and compares the line
 * formatDeviceDetails makes of the filled record. Each case starts from a fresh DeviceInfo, so
 * nothing carries over from the one before. A null blob is checked apart, on the fields of its
 * record.
 */
#include "engine/devices/device_details.h"

#include <gtest/gtest.h>

#include <vector>

namespace device_details_test {

namespace {

std::vector<uint8_t> waveFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t bytes,
                                uint16_t validBits = 0, uint32_t sub1 = 0, uint16_t sub2 = 0, uint16_t sub3 = 0) {
    std::vector<uint8_t> b(bytes, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        // A field that does not fit is left out, so short blobs come from the same call: with 18
        // bytes the bits at 14 go in and the write at 18 does nothing.
        if (at + 2 <= b.size()) { b[at] = v & 0xFF; b[at + 1] = v >> 8; }
    };
    auto put32 = [&](size_t at, uint32_t v) {
        // Low byte first: 48000 is 0xBB80 and goes in as 80 BB 00 00.
        for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
    };
    put16(0, tag);
    put16(2, channels);
    put32(4, rate);
    put16(14, bits);
    put16(18, validBits);
    put32(24, sub1);
    put16(28, sub2);
    put16(30, sub3);
    return b;
}

}  // namespace

TEST(DeviceDetails, FormatBlobsOfEveryShape) {
    struct Case {
        std::vector<uint8_t> blob;
        std::string details;
    };
    const Case cases[] = {
        {waveFormat(1, 2, 48000, 16, 18), "  (id=X, native 48000 Hz 16-bit pcm, 2 ch)"},
        {waveFormat(3, 2, 48000, 32, 18), "  (id=X, native 48000 Hz 32-bit float, 2 ch)"},
        {waveFormat(0xFFFE, 2, 48000, 32, 40, 24, 1, 0, 0x10), "  (id=X, native 48000 Hz 32-bit (24 valid) pcm, 2 ch)"},
        {waveFormat(0xFFFE, 2, 48000, 32, 40, 0, 3, 0, 0x10), "  (id=X, native 48000 Hz 32-bit float, 2 ch)"},
        // Extensible tag but too short for the extension: a plain format, never float.
        {waveFormat(0xFFFE, 1, 44100, 24, 30, 20, 3, 0, 0x10), "  (id=X, native 44100 Hz 24-bit pcm, 1 ch)"},
        {waveFormat(1, 2, 48000, 16, 17), "  (id=X, native format unreadable)"},
    };
    for (const Case& c : cases) {
        DeviceInfo info;
        info.id = "X";
        readDeviceFormatBlob(c.blob.data(), c.blob.size(), info);
        EXPECT_EQ(formatDeviceDetails(info), c.details);
    }
    // A length of 40 was enough for the extensible cases above, so the null pointer alone has to
    // stop the read.
    DeviceInfo none;
    none.id = "X";
    readDeviceFormatBlob(nullptr, 40, none);
    EXPECT_EQ(none.channels, 0);
    EXPECT_FALSE(none.isFloat);
}

}  // namespace device_details_test
