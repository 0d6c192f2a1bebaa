/*
 * Reads single fields of a request into typed outputs and words the refusal when a field doesn't
 * fit. Each reader asks RequestFields for a bounded read, then sorts the result into missing,
 * wrong type, out of range or taken. The refusing branches end in refuseWire, whose false result
 * becomes the reader's own, so a handler can stop at the first bad field.
 */
#include "engine/server/wire_fields.h"

#include <cstdio>

#include "engine/base/console_line.h"

std::string formatG(double d) {
    // "%g" gives six significant digits, so even -1.79769e+308 takes 13 characters and fits with
    // room to spare.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%g", d);
    return buffer;
}

bool refuseWire(const std::string& type, const std::string& reason, std::string* errorOut) {
    printOutLine("[wire] REFUSED " + echoed(type) + ": " + reason + "; nothing changed");
    // A caller may pass the same string as reason and errorOut; it already holds the text then,
    // and the copy is skipped.
    if (errorOut && errorOut != &reason) *errorOut = reason;
    return false;
}

bool readBoolField(const std::string& type, const RequestFields& message, const char* key, bool defaultValue,
                   bool& out, std::string* errorOut) {
    const BoolRead r = message.boolean(key);
    // A null kind stands for a missing key, which is accepted with the default. A value of another
    // JSON type has a kind and is refused below.
    if (!r.kind) {
        out = defaultValue;
        return true;
    }
    if (r.isBool) {
        out = r.value;
        return true;
    }
    return refuseWire(type, std::string(key) + " is a JSON " + r.kind + ", not true or false", errorOut);
}

bool readIntField(const std::string& type, const RequestFields& message, const char* key, int64_t min, int64_t max,
                  bool required, int32_t defaultValue, int32_t& out, std::string* errorOut) {
    const JsonIntegerRead r = message.integer(key, min, max);
    if (!r.present) {
        if (required) return refuseWire(type, std::string(key) + " is missing", errorOut);
        out = defaultValue;
        return true;
    }
    if (!r.isInteger) return refuseWire(type, r.reason, errorOut);
    if (r.inRange) {
        // The cast keeps the value only if the caller's min and max lie within int32_t: with a max
        // of 4294967296, that very value would pass the range check and be stored as 0.
        out = int32_t(r.value);
        return true;
    }
    return refuseWire(type,
                      std::string(key) + " " + r.valueText + " is outside " + std::to_string(min) + " to " +
                          std::to_string(max),
                      errorOut);
}

// rangeText is printed as given and not compared with min and max, so a caller that changes the
// bounds must change the words too.
bool readFloatField(const std::string& type, const RequestFields& message, const char* key, double min, double max,
                    const char* rangeText, bool required, double defaultValue, double& out, std::string* errorOut) {
    const NumberRead r = message.number(key, min, max);
    if (!r.kind) {
        if (required) return refuseWire(type, std::string(key) + " is missing", errorOut);
        out = defaultValue;
        return true;
    }
    if (!r.isNumber) return refuseWire(type, std::string(key) + " is a JSON " + r.kind + ", not a number", errorOut);
    if (r.inRange) {
        out = r.value;
        return true;
    }
    return refuseWire(type, std::string(key) + " " + formatG(r.value) + " is outside " + rangeText, errorOut);
}

bool readStringField(const std::string& type, const RequestFields& message, const char* key, size_t limit,
                     std::string& out, std::string* errorOut) {
    // The text is read into a local and moved to out only when taken, so a refusal leaves the
    // caller's string as it was. A missing field does clear it.
    std::string text, reason;
    switch (message.text(key, limit, text, reason)) {
        case TextRead::missing: out.clear(); return true;
        case TextRead::taken: out = std::move(text); return true;
        case TextRead::refused: break;
    }
    return refuseWire(type, reason, errorOut);
}
