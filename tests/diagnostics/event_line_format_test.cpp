/*
 * Pins the exact text of the lines made from engine event records, and which codes count as
 * notable. formatEngineEvent picks a template by the record's code, fills it from the integer
 * arguments, the two doubles and the two texts, and uses the side and index passed beside the
 * record to name where the line comes from. The later tests cover the notable codes and the
 * prefixes and notes that are built without a record.
 */
#include "engine/diagnostics/event_line_format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/diagnostics/event_records.h"

namespace event_line_format_test {

namespace {

struct FormatCase {
    const char* what;
    EngineEvent record;
    // In the cases 0 gives a capture line, 1 a render line and 2 an ASIO line.
    uint8_t side;
    // The channel on side 0, the strip on side 1. Some templates leave it out: the first case
    // passes 3 and prints no channel.
    int32_t index;
    std::string expected;
};

// Arguments choose words as well as numbers. In the code 1 cases a second argument of 0 gives
// openLoopbackCapture, 2 openRender, and 1 and 5 both openCapture. In code 24 the first three
// choose Shared or Exclusive, event or polled, and float32 or int16; the native part is added when
// three more values follow the period.
TEST(EventLineFormat, RecordsFormatByTheirTemplate) {
    const std::string dash = "\u2014";
    // Integers are stored as uint64 and the template decides how to read them: code 3 prints its
    // channels as signed (-2), code 35 its frames as unsigned (9223372036854775809). Doubles print
    // with six significant digits, so 32.0 / 3 becomes 10.6667. Code 17 derives its channels from
    // the pair: pair 3 is 2 * 3 = 6 and 7. Codes without a template give an empty string.
    const FormatCase cases[] = {
        {"code 1 loopback", eventRecord(1, {int64_t(0x80070005), 0}), 0, 3,
         "[AudioEngine] openLoopbackCapture: CoCreateInstance 0x80070005"},
        {"code 1 render", eventRecord(1, {0x10, 2}), 1, 0, "[AudioEngine] openRender: CoCreateInstance 0x10"},
        {"code 1 capture from 1", eventRecord(1, {0x10, 1}), 0, 0, "[AudioEngine] openCapture: CoCreateInstance 0x10"},
        {"code 1 capture from 5", eventRecord(1, {0x10, 5}), 0, 0, "[AudioEngine] openCapture: CoCreateInstance 0x10"},
        // A sign-extended HRESULT prints as its eight digits.
        {"code 2 on a strip", eventRecord(2, {int64_t(int32_t(0x88890004u)), 2}, "GetDevice"), 1, 4,
         "[AudioEngine] openRender strip4: GetDevice 0x88890004"},
        {"code 18 two blanks", eventRecord(18, {10, 3}), 0, 2, "[AudioEngine] capture ch2 periods: default=10ms  min=3ms"},
        {"code 24 without native", eventRecord(24, {0, 1, 1, 960, 48000, 2, 480}, "shared", "", 20.0), 0, 1,
         "[AudioEngine] capture ch1 [WASAPI Shared] [event] fmt=float32 buffer=20ms (960 frames) mode=shared "
         "rate=48000 bits=32 channels=2 period=480 fr"},
        {"code 24 with native", eventRecord(24, {1, 0, 0, 441, 44100, 2, 441, 44100, 16, 2}, "exclusive", "", 10.0), 0, 0,
         "[AudioEngine] capture ch0 [WASAPI Exclusive] [polled] fmt=int16 buffer=10ms (441 frames) mode=exclusive "
         "rate=44100 bits=16 channels=2 period=441 fr native=44100Hz/16bit/2ch"},
        {"code 3 negative channels", eventRecord(3, {48000, 480, -2, 480}, "", "", 32.0 / 3), 0, 5,
         "[AudioEngine] capture ch5 [WASAPI Loopback] fmt=float32 stereo @48000 buffer=10.6667ms (480 frames) "
         "mode=loopback-autoconvertpcm rate=48000 bits=32 channels=-2 period=480 fr"},
        {"code 17 pair channels", eventRecord(17, {48000, 2, 256, 3}, "Card", "", 5.33333), 1, 1,
         "[AudioEngine] render strip1 [ASIO:Card] mode=asio rate=48000 channels=2 period=256 fr asio-pair=3 (ch6+7) "
         "bufSize=256 frames (5.33333ms)"},
        {"code 29", eventRecord(29, {}, "boom"), 0, 2,
         "[AudioEngine] capture ch2: opening threw (boom) - counted as a failed open and retried"},
        {"code 35 unsigned", eventRecord(35, {int64_t(0x8000000000000001ull)}), 0, 0,
         "[AudioEngine] capture ch0: drain overruns = 9223372036854775809 frames (ring-full drops)"},
        {"code 36 on a strip", eventRecord(36), 1, 7, "[AudioEngine] render strip7 closed"},
        {"code 8 names outputs", eventRecord(8), 1, 2,
         "[AudioEngine] render strip2: ASIO4ALL master has 0 outputs " + dash + " falling to WASAPI"},
        {"code 9 same device", eventRecord(9, {1}, "Card"), 0, 0,
         "[AudioEngine] capture ch0: reusing ASIO master \"Card\" (same device as ASIO capture)"},
        {"code 46 backslashes", eventRecord(46, {}, "Card"), 2, 0, "[AsioEngine] registry key not found: SOFTWARE\\ASIO\\Card"},
        {"code 51 empty message", eventRecord(51, {}, "Card", ""), 2, 0, "[AsioEngine] \"Card\" init() failed: (no message)"},
        {"code 51 message", eventRecord(51, {}, "Card", "no device"), 2, 0, "[AsioEngine] \"Card\" init() failed: no device"},
        {"code 59 two rates", eventRecord(59, {}, "", "", 44100, 48000), 2, 0,
         "[AsioEngine] driver kept rate 44100 Hz despite setSampleRate(48000) " + dash +
             " refusing to start (would cause pitch/clock skew)"},
        {"code 62", eventRecord(62, {512}, "", "", 48000), 2, 0,
         "[AsioEngine] streaming " + dash + " rate=48000 Hz, bufSize=512 frames"},
        {"code 0 is nothing", eventRecord(0), 0, 0, ""},
        {"code 67 is nothing", eventRecord(67), 0, 0, ""},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(formatEngineEvent(c.record, c.side, c.index), c.expected) << c.what;
}

TEST(EventLineFormat, OnlyTheFailureCodesAreNotable) {
    const int notable[] = {1, 2, 27, 28, 29, 42, 46, 47, 48, 51, 54, 56, 57, 58, 59, 60, 61, 66};
    // Runs past both ends of the codes that have text, so 0 and 67, which format to nothing, are
    // checked as not notable too. A code that becomes notable has to be added to the list above.
    for (int code = 0; code <= 70; ++code) {
        const bool expected = std::find(std::begin(notable), std::end(notable), code) != std::end(notable);
        EXPECT_EQ(isNotableEventCode(uint16_t(code)), expected) << code;
    }
}

// Capture and render prefixes carry the channel or strip; the ASIO and engine prefixes have no
// index in them.
TEST(EventLineFormat, ReaderLinesCarryTheSidePrefix) {
    EXPECT_EQ(eventLinePrefix(kEventSideCapture, 2), "[AudioEngine] capture ch2: ");
    EXPECT_EQ(eventLinePrefix(kEventSideRender, 11), "[AudioEngine] render strip11: ");
    EXPECT_EQ(eventLinePrefix(kEventSideAsio, 0), "[AsioEngine] ");
    EXPECT_EQ(eventLinePrefix(kEventSideEngine, 0), "[AudioEngine] ");
    EXPECT_EQ(droppedEventsText(kEventSideRender, 4, 7), "[AudioEngine] render strip4: 7 more lines not kept");
    EXPECT_EQ(missedSnapshotsText(kEventSideCapture, 2, 3, "opens"),
              "[AudioEngine] capture ch2: 3 opens since the last line; only the last is printed");
    // Only the low 32 bits are printed, which removes the sign extension of a negative HRESULT.
    // Small values are not padded, so 0 is a single digit.
    EXPECT_EQ(hexText(0xFFFFFFFF88890004ull), "88890004");
    EXPECT_EQ(hexText(0), "0");
}

}  // namespace

}  // namespace event_line_format_test
