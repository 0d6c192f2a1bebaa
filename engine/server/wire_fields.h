#pragma once
// Typed readers of the fields of one inbound wire message. Each either accepts
// (writing its output or the default) or refuses with one "[wire] REFUSED"
// line on standard output and leaves its output alone, so a handler that reads
// every field first changes nothing when any field is wrong.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The bounds and words of the number fields the session reads as floats: any
// finite value a 32-bit float holds passes, and the engine clamps it later.
inline constexpr double kFloatFieldMax = 3.4028234663852886e38;
inline constexpr const char* kFloatRangeText = "the range of a float";

struct JsonIntegerRead {
    bool present = false;
    bool isInteger = false;  // a JSON number with a whole value
    bool overflow = false;   // whole, but beyond a signed 64-bit integer
    int64_t value = 0;
    std::string valueText;   // as the range refusals print it
    std::string reason;      // why a present value is not a whole number
};

// The member `key` of an object message, or null.
const nlohmann::json* findField(const nlohmann::json& message, const char* key);
// A number as the refusal texts print it ("%g").
std::string formatG(double value);

// The core integer read; `label` replaces the key in the reason when given.
JsonIntegerRead readJsonInteger(const nlohmann::json& message, const char* key, const char* label = nullptr);

// Prints "[wire] REFUSED <type>: <reason>; nothing changed"; copies the reason
// into `errorOut` unless that is the reason itself. Always false.
bool refuseWire(const std::string& type, const std::string& reason, std::string* errorOut = nullptr);

bool readBoolField(const std::string& type, const nlohmann::json& message, const char* key, bool defaultValue,
                   bool& out, std::string* errorOut = nullptr);
bool readIntField(const std::string& type, const nlohmann::json& message, const char* key, int64_t min, int64_t max,
                  bool required, int32_t defaultValue, int32_t& out, std::string* errorOut = nullptr);
bool readFloatField(const std::string& type, const nlohmann::json& message, const char* key, double min, double max,
                    const char* rangeText, bool required, double defaultValue, double& out,
                    std::string* errorOut = nullptr);

// How the one reader of a request's texts found a field.
enum class TextRead { missing, taken, refused };

// Every text a request carries is read here, against the longest the field
// may be, so no handler can take a client's text without a bound. A text past
// `limit` is refused by name and limit before anything copies it. Missing
// leaves `out` alone; refused writes the reason and prints nothing, so each
// caller refuses in its own words. `label` replaces the key in the reason.
TextRead readBoundedText(const std::string& type, const nlohmann::json& message, const char* key, size_t limit,
                         std::string& out, std::string& reason, const char* label = nullptr);

// The same with the "[wire] REFUSED" line; a missing text reads as the empty
// text, and there is no required form.
bool readStringField(const std::string& type, const nlohmann::json& message, const char* key, size_t limit,
                     std::string& out, std::string* errorOut = nullptr);

// One text a handler asked the reader for, with its bound.
struct TextFieldAsked {
    std::string type;
    std::string key;  // the label, when the read gave one
    size_t limit = 0;
};
// While set, every read on this thread is added here: the server tests hold
// each request type's texts to the bounds its handler asks for.
extern thread_local std::vector<TextFieldAsked>* textFieldsAsked;
