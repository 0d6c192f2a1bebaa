#include "engine/server/wire_fields.h"

#include <cmath>
#include <cstdio>

#include "engine/base/console_line.h"
#include "engine/server/client_text_bounds.h"

const nlohmann::json* findField(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) return nullptr;
    const auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
}

std::string formatG(double d) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%g", d);
    return buffer;
}

namespace {
std::string kindReason(const char* name, const nlohmann::json& value, const char* ending) {
    return std::string(name) + " is a JSON " + value.type_name() + ending;
}

constexpr double kTwoTo63 = 9223372036854775808.0;
}  // namespace

JsonIntegerRead readJsonInteger(const nlohmann::json& message, const char* key, const char* label) {
    JsonIntegerRead r;
    const nlohmann::json* value = findField(message, key);
    if (!value) return r;
    r.present = true;
    const char* name = label ? label : key;
    if (value->is_number_unsigned()) {
        const uint64_t u = value->get<uint64_t>();
        r.isInteger = true;
        r.valueText = std::to_string(u);
        if (u < (uint64_t(1) << 63)) {
            r.value = int64_t(u);
        } else {
            r.overflow = true;
        }
    } else if (value->is_number_integer()) {
        r.isInteger = true;
        r.value = value->get<int64_t>();
        r.valueText = std::to_string(r.value);
    } else if (value->is_number_float()) {
        const double d = value->get<double>();
        const std::string g = formatG(d);
        if (!std::isfinite(d) || std::trunc(d) != d) {
            r.reason = std::string(name) + " " + g + " is not a whole number";
            return r;
        }
        r.isInteger = true;
        if (d >= -kTwoTo63 && d < kTwoTo63) {
            r.value = int64_t(d);
            r.valueText = std::to_string(r.value);
        } else {
            r.overflow = true;
            r.valueText = g;
        }
    } else {
        r.reason = kindReason(name, *value, ", not an integer");
    }
    return r;
}

bool refuseWire(const std::string& type, const std::string& reason, std::string* errorOut) {
    printOutLine("[wire] REFUSED " + echoed(type) + ": " + reason + "; nothing changed");
    if (errorOut && errorOut != &reason) *errorOut = reason;
    return false;
}

bool readBoolField(const std::string& type, const nlohmann::json& message, const char* key, bool defaultValue,
                   bool& out, std::string* errorOut) {
    const nlohmann::json* value = findField(message, key);
    if (!value) {
        out = defaultValue;
        return true;
    }
    if (value->is_boolean()) {
        out = value->get<bool>();
        return true;
    }
    return refuseWire(type, kindReason(key, *value, ", not true or false"), errorOut);
}

bool readIntField(const std::string& type, const nlohmann::json& message, const char* key, int64_t min, int64_t max,
                  bool required, int32_t defaultValue, int32_t& out, std::string* errorOut) {
    const JsonIntegerRead r = readJsonInteger(message, key);
    if (!r.present) {
        if (required) return refuseWire(type, std::string(key) + " is missing", errorOut);
        out = defaultValue;
        return true;
    }
    if (!r.isInteger) return refuseWire(type, r.reason, errorOut);
    if (!r.overflow && r.value >= min && r.value <= max) {
        out = int32_t(r.value);
        return true;
    }
    return refuseWire(type,
                      std::string(key) + " " + r.valueText + " is outside " + std::to_string(min) + " to " +
                          std::to_string(max),
                      errorOut);
}

bool readFloatField(const std::string& type, const nlohmann::json& message, const char* key, double min, double max,
                    const char* rangeText, bool required, double defaultValue, double& out, std::string* errorOut) {
    const nlohmann::json* value = findField(message, key);
    if (!value) {
        if (required) return refuseWire(type, std::string(key) + " is missing", errorOut);
        out = defaultValue;
        return true;
    }
    if (!value->is_number()) return refuseWire(type, kindReason(key, *value, ", not a number"), errorOut);
    const double d = value->get<double>();
    if (std::isfinite(d) && d >= min && d <= max) {
        out = d;
        return true;
    }
    return refuseWire(type, std::string(key) + " " + formatG(d) + " is outside " + rangeText, errorOut);
}

thread_local std::vector<TextFieldAsked>* textFieldsAsked = nullptr;

TextRead readBoundedText(const std::string& type, const nlohmann::json& message, const char* key, size_t limit,
                         std::string& out, std::string& reason, const char* label) {
    const char* name = label ? label : key;
    if (textFieldsAsked) textFieldsAsked->push_back(TextFieldAsked{type, name, limit});
    const nlohmann::json* value = findField(message, key);
    if (!value) return TextRead::missing;
    if (!value->is_string()) {
        reason = kindReason(name, *value, ", not a string");
        return TextRead::refused;
    }
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > limit) {
        reason = tooLongReason(name, limit);
        return TextRead::refused;
    }
    out = text;
    return TextRead::taken;
}

bool readStringField(const std::string& type, const nlohmann::json& message, const char* key, size_t limit,
                     std::string& out, std::string* errorOut) {
    std::string text, reason;
    switch (readBoundedText(type, message, key, limit, text, reason)) {
        case TextRead::missing: out.clear(); return true;
        case TextRead::taken: out = std::move(text); return true;
        case TextRead::refused: break;
    }
    return refuseWire(type, reason, errorOut);
}
