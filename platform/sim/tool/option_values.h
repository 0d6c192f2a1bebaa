#pragma once
// Strict reading of the numbers vocari-sim commands take: the whole word must
// be the number and it must lie in the option's range, so "48000x" or "-5"
// is refused with one line naming the option and what it accepts (exit 2).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/sim/tool/sim_command.h"

// The exit code of a command given words it cannot use.
constexpr int kUsageExit = 2;

// A whole decimal number (optional sign) in [low, high].
bool readWholeNumber(const std::string& text, int64_t low, int64_t high, int64_t& value);
// A decimal number (fraction and exponent allowed, not nan or inf) in [low, high].
bool readDecimalNumber(const std::string& text, double low, double high, double& value);

// Prints "<what> takes <accepted>, not '<text>'" and returns kUsageExit.
int refuseValue(const std::string& what, const std::string& accepted, const std::string& text, std::ostream& err);

// What a number may be, for reading and for the refusal ("<kind> from <low> to <high>").
struct WholeRange {
    int64_t low, high;
    const char* kind;  // "a rate in Hz"
    std::string accepted() const;
};
struct DecimalRange {
    double low, high;
    const char* kind;
    std::string accepted() const;
};

// A word read against its range; empty after printing the refusal naming `what`.
std::optional<int64_t> readWhole(const std::string& what, const std::string& text, const WholeRange& range,
                                 std::ostream& err);
std::optional<double> readDecimal(const std::string& what, const std::string& text, const DecimalRange& range,
                                  std::ostream& err);
// The value of option `name` (fallback when absent), read the same way.
std::optional<int64_t> wholeOption(const SimArgs& args, const std::string& name, const std::string& fallback,
                                   const WholeRange& range, std::ostream& err);
std::optional<double> decimalOption(const SimArgs& args, const std::string& name, const std::string& fallback,
                                    const DecimalRange& range, std::ostream& err);
