#pragma once
// Typed readers of the fields of one inbound wire message. Each either accepts
// (writing its output or the default) or refuses with one "[wire] REFUSED"
// line on standard output and leaves its output alone, so a handler that reads
// every field first changes nothing when any field is wrong.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/server/request_fields.h"

// The bounds and words of the number fields the session reads as floats: any
// finite value a 32-bit float holds passes, and the engine clamps it later.
inline constexpr double kFloatFieldMax = 3.4028234663852886e38;
inline constexpr const char* kFloatRangeText = "the range of a float";

// A number as the refusal texts print it ("%g").
std::string formatG(double value);

// Prints "[wire] REFUSED <type>: <reason>; nothing changed"; copies the reason
// into `errorOut` unless that is the reason itself. Always false.
bool refuseWire(const std::string& type, const std::string& reason, std::string* errorOut = nullptr);

bool readBoolField(const std::string& type, const RequestFields& message, const char* key, bool defaultValue,
                   bool& out, std::string* errorOut = nullptr);
bool readIntField(const std::string& type, const RequestFields& message, const char* key, int64_t min, int64_t max,
                  bool required, int32_t defaultValue, int32_t& out, std::string* errorOut = nullptr);
bool readFloatField(const std::string& type, const RequestFields& message, const char* key, double min, double max,
                    const char* rangeText, bool required, double defaultValue, double& out,
                    std::string* errorOut = nullptr);

// A text no longer than `limit` with the "[wire] REFUSED" line; a missing
// text reads as the empty text, and there is no required form.
bool readStringField(const std::string& type, const RequestFields& message, const char* key, size_t limit,
                     std::string& out, std::string* errorOut = nullptr);
