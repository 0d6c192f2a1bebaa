/*
 * Builds console text from numeric event records. formatEngineEvent checks the code, wraps the
 * record in a Record and picks one of five template functions by code range; each has a switch
 * with one text per code. The meaning of an argument slot depends on the code, so a template and
 * whoever fills the record must agree on slot order. Integers sit in args, floating-point values
 * travel as raw bits in extra0 and extra1, and names or messages in two fixed-size text fields.
 * The exported helpers below add the lines that belong to no single record.
 */
#include "engine/diagnostics/event_line_format.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kDash = "\u2014";

// Prints the slot as signed, so a negative number that was sign-extended into it reads correctly:
// all bits set gives -1.
std::string num(uint64_t v) { return std::to_string(int64_t(v)); }

std::string real(uint64_t bits) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

template <size_t N>
std::string fieldText(const char (&field)[N]) {
    // The length is bounded by N because a text that fills the field leaves no room for a
    // terminator.
    return std::string(field, strnlen(field, N));
}

// Formats one record; holds the pieces the templates share.
struct Record {
    // Held by reference: the event must outlive the Record, which it does here because a Record
    // lives only for one formatEngineEvent call.
    const EngineEvent& e;
    uint8_t side;
    int32_t index;

    std::string a(int k) const { return num(e.args[k]); }
    bool on(int k) const { return e.args[k] != 0; }
    std::string r0() const { return real(e.extra0); }
    std::string r1() const { return real(e.extra1); }
    std::string t1() const { return fieldText(e.text1); }
    std::string t2() const { return fieldText(e.text2); }
    std::string q1() const { return "\"" + t1() + "\""; }
    std::string x0() const { return hexText(e.args[0]); }
    std::string I() const { return std::to_string(index); }
    // Only side 1 reads as a render strip; every other value reads as a capture channel. There is
    // no colon at the end, so each template adds its own punctuation.
    std::string P() const { return std::string("[AudioEngine] ") + (side == 1 ? "render strip" : "capture ch") + I(); }
    // Slot 1 names the function that failed, while slot 0 holds the error code that x0() prints: 0
    // is loopback, 2 is render and anything else is capture.
    std::string F() const {
        if (e.args[1] == 0) return "openLoopbackCapture";
        if (e.args[1] == 2) return "openRender";
        return "openCapture";
    }
    std::string S() const { return side == 1 ? " strip" : " ch"; }
    std::string W() const { return side == 1 ? "outputs" : "inputs"; }
    std::string N(int k) const { return nativeFormatText(e, k); }
    // Uses the same flag as the float32/int16 text beside it, so sample format and bit depth
    // cannot disagree.
    std::string B(int k) const { return on(k) ? "32" : "16"; }
};

// Handles codes 1 to 17: opening a stream and choosing its device or ASIO master.
std::string streamSetUp(const Record& r) {
    switch (r.e.code) {
        case 1: return "[AudioEngine] " + r.F() + ": CoCreateInstance 0x" + r.x0();
        case 2: return "[AudioEngine] " + r.F() + r.S() + r.I() + ": " + r.t1() + " 0x" + r.x0();
        case 3:
            // Slot 0 is printed twice, as the stream rate and again after rate=. With args 48000,
            // 960, 2, 480 and 20.0 in extra0 the line shows buffer=20ms (960 frames) and
            // period=480 fr; slots 4 to 6 hold the native format. The milliseconds are taken as
            // recorded, not computed from the frames.
            return r.P() + " [WASAPI Loopback] fmt=float32 stereo @" + r.a(0) + " buffer=" + r.r0() + "ms (" + r.a(1) +
                   " frames) mode=loopback-autoconvertpcm rate=" + r.a(0) + " bits=32 channels=" + r.a(2) +
                   " period=" + r.a(3) + " fr" + r.N(4);
        case 4:
            return r.P() + " [Vocari IOCTL source " + r.a(0) + "] mode=vocari-ioctl ring_rate=" + r.a(1) +
                   " bits=32 channels=" + r.a(2) + " delivery_period=" + r.a(3) + " fr" +
                   (r.on(4) ? " - control handle NULL, reads silence" : "");
        case 5: return r.P() + " [Vocari source " + r.a(0) + "] " + kDash + " built WITHOUT driver header, reads silence";
        case 6: return r.P() + ": device=" + r.q1();
        case 7: return r.P() + ": ASIO4ALL master " + kDash + " routing through it";
        case 8: return r.P() + ": ASIO4ALL master has 0 " + r.W() + " " + kDash + " falling to WASAPI";
        case 9: return r.P() + ": reusing ASIO master " + r.q1() + (r.on(0) ? " (same device as ASIO capture)" : "");
        case 10: return r.P() + ": ASIO master " + r.q1() + " cannot route this device " + kDash + " falling to WASAPI";
        case 11:
            return r.P() + ": ASIO master " + r.q1() + " output pair " + r.a(0) + " is strip " + r.a(1) + "'s " + kDash +
                   " falling to WASAPI";
        case 12: return r.P() + ": skipping permanently-failed " + r.q1();
        case 13: return r.P() + ": trying ASIO " + r.q1();
        case 14: return r.P() + ": " + r.q1() + " open() failed " + kDash + " marked failed";
        case 15: return r.P() + ": " + r.q1() + " has 0 " + r.W() + " " + kDash + " skipped";
        case 16: return r.P() + ": " + r.q1() + " start() failed " + kDash + " marked failed";
        case 17: {
            // A pair is two neighbouring zero-based channels: pair 3 prints as ch6+7.
            const int64_t pair = int64_t(r.e.args[3]);
            return r.P() + " [ASIO:" + r.t1() + "] mode=asio rate=" + r.a(0) + " channels=" + r.a(1) +
                   " period=" + r.a(2) + " fr asio-pair=" + r.a(3) + " (ch" + std::to_string(2 * pair) + "+" +
                   std::to_string(2 * pair + 1) + ") bufSize=" + r.a(2) + " frames (" + r.r0() + "ms)";
        }
    }
    return {};
}

// Handles codes 18 to 39: WASAPI modes, the drain thread, and closing or reopening a stream.
std::string wasapiModes(const Record& r) {
    switch (r.e.code) {
        case 18: return r.P() + " periods: default=" + r.a(0) + "ms  min=" + r.a(1) + "ms";
        case 19: return r.P() + ": exclusive " + r.t1() + " accepted " + kDash + " trying init";
        case 20: return r.P() + ": exclusive " + r.t1() + " init failed (0x" + r.x0() + ")";
        case 21:
            return r.P() + ": IAudioClient3 low-latency shared, period=" + r.r0() + "ms (" + r.a(0) + " fr), " + r.a(1) +
                   "ch";
        case 22: return r.P() + ": shared mode (AUTOCONVERTPCM)";
        case 23:
            return r.P() + ": low-latency period not used: earlier this run it lost data on " + r.a(0) + " of " +
                   r.a(1) + " packets, so this device opens at the standard period";
        case 24:
            // Slots 0 to 2 are flags, 3 to 6 are frames, rate, channels and period, and the native
            // format starts at 7, the last start nativeFormatText accepts. The mode word comes
            // from text1.
            return r.P() + (r.on(0) ? " [WASAPI Exclusive]" : " [WASAPI Shared]") + (r.on(1) ? " [event]" : " [polled]") +
                   " fmt=" + (r.on(2) ? "float32" : "int16") + " buffer=" + r.r0() + "ms (" + r.a(3) +
                   " frames) mode=" + r.t1() + " rate=" + r.a(4) + " bits=" + r.B(2) + " channels=" + r.a(5) +
                   " period=" + r.a(6) + " fr" + r.N(7);
        case 25:
            return r.P() + ": event-driven drain thread started (ring " + r.a(0) + " fr, pkt<=" + r.a(1) + " fr)";
        case 26: return r.P() + ": drift setpoint from period " + r.a(0) + " fr (buffer " + r.a(1) + " fr)";
        case 27: return r.P() + ": drain stop-event create failed " + kDash + " using inline drain";
        case 28: return r.P() + ": drain thread could not be started - using inline drain";
        case 29: return r.P() + ": opening threw (" + r.t1() + ") - counted as a failed open and retried";
        case 30:
            return r.P() + (r.on(0) ? ": shared mode (vocari virtual endpoint)"
                                    : ": shared mode (exclusive output is off unless VOCARI_EXCLUSIVE_OUT is set)");
        case 31: return r.P() + ": exclusive unavailable " + kDash + " falling back to shared mode";
        case 32:
            // Like code 24 but without the event/polled flag, so every later slot sits one lower:
            // frames in 2, rate in 3, native format from 6. The mode word follows from flag 0
            // instead of text1.
            return r.P() + (r.on(0) ? " [WASAPI Exclusive]" : " [WASAPI Shared]") + " fmt=" +
                   (r.on(1) ? "float32" : "int16") + " buffer=" + r.r0() + "ms (" + r.a(2) + " frames) mode=" +
                   (r.on(0) ? "exclusive" : "shared-autoconvertpcm") + " rate=" + r.a(3) + " bits=" + r.B(1) +
                   " channels=" + r.a(4) + " period=" + r.a(5) + " fr" + r.N(6);
        case 33: return r.P() + " opened successfully";
        case 34:
            // Slot 1 is printed before slot 0. Args 512, 480, 1024, 480 read as a 480-frame buffer
            // that cannot hold a 512-frame pass, with 1024 asked for and 480 received.
            return r.P() + ": endpoint buffer " + r.a(1) + " fr cannot hold one " + r.a(0) + "-frame pass - asked for " +
                   r.a(2) + " fr, got " + r.a(3) + " fr";
        // A running count, printed unsigned, unlike the values that go through num().
        case 35: return r.P() + ": drain overruns = " + std::to_string(r.e.args[0]) + " frames (ring-full drops)";
        case 36: return r.P() + " closed";
        case 37: return r.P() + " was device-invalidated - reopening";
        case 38: return r.P() + " reopen failed - retrying every second until it opens or another device is picked";
        case 39:
            return r.P() + " reopen failed after " + std::to_string(r.e.args[0]) +
                   " attempts - no longer retrying, this device is not selected any more";
    }
    return {};
}

// Handles codes 40 to 43. These lines concern the whole engine, so side and index are not used.
std::string mixThread(const Record& r) {
    switch (r.e.code) {
        case 40: return std::string("[AudioEngine] no ASIO consumers remain ") + kDash + " releasing master " + r.q1();
        case 41: return "[AudioEngine] AVRT 'Pro Audio' priority active";
        case 42: return "[AudioEngine] AvSetMmThreadCharacteristics failed (" + r.a(0) + "), using THREAD_PRIORITY_HIGHEST";
        case 43: return "[AudioEngine] high-resolution timer unavailable; using standard waitable timer";
    }
    return {};
}

// Handles codes 44 to 55. Apart from the plain counts and sizes, text1 carries the driver's name;
// text2 adds a detail for codes 50 and 51.
std::string asioLoading(const Record& r) {
    switch (r.e.code) {
        case 44: return "[AsioEngine] " + r.t1() + ": driver factory supplied no driver";
        case 45: return "[AsioEngine] loaded driver: " + r.q1() + " (factory)";
        case 46: return "[AsioEngine] registry key not found: SOFTWARE\\ASIO\\" + r.t1();
        case 47: return "[AsioEngine] no CLSID found for driver: " + r.t1();
        case 48: return "[AsioEngine] invalid CLSID: " + r.t1();
        case 49:
            return "[AsioEngine] " + r.t1() + ": CoCreateInstance failed hr=0x" + r.x0() +
                   " (driver may be 32-bit only or COM not registered)";
        case 50: return "[AsioEngine] loaded driver: " + r.q1() + " (" + r.t2() + ")";
        case 51: {
            // A driver may give no reason; the placeholder keeps the line from ending at the
            // colon.
            const std::string message = r.t2();
            return "[AsioEngine] " + r.q1() + " init() failed: " + (message.empty() ? "(no message)" : message);
        }
        case 52: return "[AsioEngine] channels: " + r.a(0) + " in, " + r.a(1) + " out";
        case 53: return "[AsioEngine] buffer sizes: min=" + r.a(0) + " preferred=" + r.a(1) + " max=" + r.a(2);
        // The sign survives only if the error was widened as signed: -1000 then prints as -1000,
        // while a zero-extended 32-bit value would print 4294966296.
        case 54: return "[AsioEngine] createBuffers error: " + r.a(0);
        case 55: return "[AsioEngine] " + r.a(0) + " channel lines not kept";
    }
    return {};
}

// Handles codes 56 to 66. Sample rates come from the extra fields as doubles, buffer sizes and
// error codes from args.
std::string asioRunning(const Record& r) {
    switch (r.e.code) {
        case 56:
            return "[AsioEngine] driver rejects requested rate " + r.r0() + " Hz " + kDash +
                   " refusing to start (would cause pitch/clock skew vs engine mix rate)";
        case 57: return "[AsioEngine] setSampleRate(" + r.r0() + ") returned non-OK " + kDash + " refusing to start";
        case 58:
            return std::string("[AsioEngine] getSampleRate verify-back failed ") + kDash +
                   " refusing to start (cannot confirm driver rate)";
        case 59:
            // extra0 is the rate the driver kept and extra1 the rate asked for; swapping them
            // would reverse the message.
            return "[AsioEngine] driver kept rate " + r.r0() + " Hz despite setSampleRate(" + r.r1() + ") " + kDash +
                   " refusing to start (would cause pitch/clock skew)";
        case 60: return "[AsioEngine] CreateEventW for tick failed: " + r.a(0);
        case 61: return "[AsioEngine] start() error: " + r.a(0);
        case 62: return "[AsioEngine] streaming " + std::string(kDash) + " rate=" + r.r0() + " Hz, bufSize=" + r.a(0) + " frames";
        case 63: return "[AsioEngine] stopped";
        case 64: return "[AsioEngine] driver released";
        case 65:
            // Slot 0 is the size in use and slot 1 the driver's preference, though the preference
            // is printed first.
            return "[AsioEngine] preferred buffer " + r.a(1) + " frames is not one the engine can stage " + kDash +
                   " using " + r.a(0) + ", the nearest size the driver offers";
        case 66:
            // Granularity can be negative in ASIO, where -1 means power-of-two sizes; the signed
            // printing in num() shows it as such.
            return "[AsioEngine] no buffer size the driver offers can be staged (min=" + r.a(0) + " preferred=" +
                   r.a(1) + " max=" + r.a(2) + " granularity=" + r.a(3) + ", the engine stages 1 to " + r.a(4) +
                   " frames) " + kDash + " refusing to start";
    }
    return {};
}

}  // namespace

// Unlike Record::P(), this ends in a separator, ready for text to follow. The index appears only
// for capture and render, and an unknown side gets the general engine tag.
std::string eventLinePrefix(uint8_t side, int32_t index) {
    switch (side) {
        case kEventSideCapture: return "[AudioEngine] capture ch" + std::to_string(index) + ": ";
        case kEventSideRender: return "[AudioEngine] render strip" + std::to_string(index) + ": ";
        case kEventSideAsio: return "[AsioEngine] ";
        default: return "[AudioEngine] ";
    }
}

std::string droppedEventsText(uint8_t side, int32_t index, uint64_t n) {
    return eventLinePrefix(side, index) + std::to_string(n) + " more lines not kept";
}

// The word is printed as given, so the caller passes a noun that fits after a number.
std::string missedSnapshotsText(uint8_t side, int32_t index, uint64_t n, const std::string& word) {
    return eventLinePrefix(side, index) + std::to_string(n) + " " + word + " since the last line; only the last is printed";
}

std::string hexText(uint64_t value) {
    char buf[16];
    // The cast drops the upper half, so an HRESULT that was sign-extended to 64 bits still prints
    // as eight digits, such as 80070005. Eight digits and the terminator fit the buffer.
    std::snprintf(buf, sizeof buf, "%x", unsigned(uint32_t(value)));
    return buf;
}

std::string nativeFormatText(const EngineEvent& record, int k) {
    // The bounds are tested before args is read. k = 7 uses slots 7, 8 and 9; k = 8 would need
    // slot 10 and gives an empty text.
    if (k < 0 || k + 2 >= 10 || record.args[k] == 0) return {};
    return " native=" + num(record.args[k]) + "Hz/" + num(record.args[k + 1]) + "bit/" + num(record.args[k + 2]) + "ch";
}

// Nothing derives this list from the texts: a new code returns false until it is added here.
bool isNotableEventCode(uint16_t code) {
    switch (code) {
        case 1: case 2: case 27: case 28: case 29: case 42: case 46: case 47: case 48:
        case 51: case 54: case 56: case 57: case 58: case 59: case 60: case 61: case 66:
            return true;
        default:
            return false;
    }
}

std::string formatEngineEvent(const EngineEvent& record, uint8_t side, int32_t index) {
    const Record r{record, side, index};
    const uint16_t code = record.code;
    if (code == 0 || code > 66) return {};
    // Each test relies on those before it: code 41 fails the first two and lands in mixThread. A
    // new code needs its case in the matching switch, and one above 66 also needs the limit above
    // raised.
    if (code <= 17) return streamSetUp(r);
    if (code <= 39) return wasapiModes(r);
    if (code <= 43) return mixThread(r);
    if (code <= 55) return asioLoading(r);
    return asioRunning(r);
}
