/*
 * Turns running counters into what one window added, and values into report text. cappedWindowPart
 * chains the two counting steps, so a part is never reported above its total. Previous values and
 * carries belong to the caller and move on with each call, so use each counter once per window.
 */
#include "engine/diagnostics/health_window.h"

#include <algorithm>
#include <cstdio>

uint64_t windowDelta(uint64_t now, uint64_t& previous) noexcept {
    // A value below the previous one counts as a restart: 100 then 7 gives 7.
    const uint64_t delta = now >= previous ? now - previous : now;
    previous = now;
    return delta;
}

uint64_t windowDelta32(uint32_t now, uint32_t& previous) noexcept {
    // Survives one wrap: 4294967290 then 4 gives 10.
    const uint32_t delta = now - previous;  // unsigned: modulo 2^32
    previous = now;
    return delta;
}

uint64_t cappedPart(uint64_t partDelta, uint64_t totalDelta, uint64_t& carry) noexcept {
    // A part of 5 against a total of 3 reports 3 and leaves 2 for the next window.
    carry += partDelta;
    const uint64_t reported = std::min(carry, totalDelta);
    carry -= reported;
    return reported;
}

uint64_t cappedWindowPart(uint64_t partNow, uint64_t totalDelta, CappedPair& pair) noexcept {
    return cappedPart(windowDelta(partNow, pair.previousPart), totalDelta, pair.carry);
}

std::string u64Text(uint64_t value) { return std::to_string(value); }

std::string healthCounterText(uint32_t value, bool notMeasured) {
    return notMeasured ? std::string("-") : std::to_string(value);
}

std::string percentText(uint64_t part, uint64_t total) {
    if (total == 0) return "-";
    if (part == 0) return "0.00";
    double p = double(part) * 100.0 / double(total);
    // Keeps a rare part from printing as 0.00 and an incomplete one from printing as 100.00: 1 of
    // 1000000 gives 0.01.
    if (part < total) p = std::clamp(p, 0.01, 99.99);
    return healthFormat("%.2f", p);
}

std::string healthFormat(const char* format, double value) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, format, value);
    return n < 0 ? std::string() : std::string(buf);
}

double microsToMs(uint32_t micros) noexcept { return double(micros) / 1000.0; }

std::string measuredOr(bool measured, const std::string& text) { return measured ? text : std::string("-"); }
