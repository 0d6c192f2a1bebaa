#include "platform/sim/tool/option_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool readWholeNumber(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    // strtoll skips leading blanks; a word with any is not a number here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    value = v;
    return true;
}

bool readDecimalNumber(const std::string& text, double low, double high, double& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    // Hexadecimal floats, "inf" and "nan" are numbers to strtod, not to a person typing an option.
    if (text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
    value = v;
    return true;
}

int refuseValue(const std::string& what, const std::string& accepted, const std::string& text, std::ostream& err) {
    err << what << " takes " << accepted << ", not '" << text << "'\n";
    return kUsageExit;
}

std::string WholeRange::accepted() const {
    return std::string(kind) + " from " + std::to_string(low) + " to " + std::to_string(high);
}

std::string DecimalRange::accepted() const {
    char text[96];
    std::snprintf(text, sizeof text, "%s from %g to %g", kind, low, high);
    return text;
}

std::optional<int64_t> readWhole(const std::string& what, const std::string& text, const WholeRange& range,
                                 std::ostream& err) {
    int64_t value = 0;
    if (readWholeNumber(text, range.low, range.high, value)) return value;
    refuseValue(what, range.accepted(), text, err);
    return std::nullopt;
}

std::optional<double> readDecimal(const std::string& what, const std::string& text, const DecimalRange& range,
                                  std::ostream& err) {
    double value = 0;
    if (readDecimalNumber(text, range.low, range.high, value)) return value;
    refuseValue(what, range.accepted(), text, err);
    return std::nullopt;
}

std::optional<int64_t> wholeOption(const SimArgs& args, const std::string& name, const std::string& fallback,
                                   const WholeRange& range, std::ostream& err) {
    return readWhole(name, optionValue(args, name, fallback), range, err);
}

std::optional<double> decimalOption(const SimArgs& args, const std::string& name, const std::string& fallback,
                                    const DecimalRange& range, std::ostream& err) {
    return readDecimal(name, optionValue(args, name, fallback), range, err);
}
