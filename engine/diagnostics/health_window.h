#pragma once
// The arithmetic every health report line shares: differences of cumulative
// counters that tolerate a counter going back, parts capped by their totals
// with the excess carried, and the texts of counts, maxima and percents.
#include <cstdint>
#include <string>

// A window minimum that saw no sample.
constexpr uint32_t kNoWindowSample = 0xFFFFFFFFu;

// now - previous, or now when the counter went back (a reset stream counts
// from zero); previous becomes now.
uint64_t windowDelta(uint64_t now, uint64_t& previous) noexcept;
// For a 32-bit counter that may wrap: the difference modulo 2^32.
uint64_t windowDelta32(uint32_t now, uint32_t& previous) noexcept;

// A part counted against a total and its carry between windows.
struct CappedPair {
    uint64_t previousPart = 0;
    uint64_t carry = 0;
};
// Adds the part's delta to the carry and reports at most the total's delta;
// what is left over waits for the next window.
uint64_t cappedPart(uint64_t partDelta, uint64_t totalDelta, uint64_t& carry) noexcept;
// windowDelta of the part's counter, then cappedPart against totalDelta.
uint64_t cappedWindowPart(uint64_t partNow, uint64_t totalDelta, CappedPair& pair) noexcept;

std::string u64Text(uint64_t value);
// "-" when not measured, else the decimal value.
std::string healthCounterText(uint32_t value, bool notMeasured);
// "-" for a zero total, "0.00" for no part, clamped to 0.01 and 99.99 while
// the part is below its total, else "%.2f".
std::string percentText(uint64_t part, uint64_t total);
// printf of one value into a 512-byte buffer; empty when the format fails.
std::string healthFormat(const char* format, double value);
// The text when measured, else "-".
std::string measuredOr(bool measured, const std::string& text);
// Microseconds as milliseconds, "%.2f".
double microsToMs(uint32_t micros) noexcept;
