/*
 * Reads single members out of a parsed JSON object, telling an absent member, which is accepted
 * with a default, from one of the wrong kind or size, which is refused. A refusal sets the error
 * text and leaves the output value unwritten, or null for a list. The early returns use the comma
 * operator: the reason is assigned first, then false is returned.
 */
#include "engine/plugins/kept_list_fields.h"

#include <cmath>

namespace {
using nlohmann::json;

// The largest int32_t. A double holds it exactly, so the float comparison below does not round.
constexpr int64_t kMaxWhole = 2147483647;

std::string joined(const std::string& prefix, const char* key) { return prefix + "." + key; }

std::string wrongKind(const std::string& name, const json& value, const char* wanted) {
    return name + " is a JSON " + value.type_name() + ", not " + wanted;
}

std::string outsideRange(const std::string& name, const json& value) {
    return name + " " + value.dump() + " is outside 0 to " + std::to_string(kMaxWhole);
}
}  // namespace

bool readKeptWholeNumber(std::string& error, const json& object, const std::string& prefix, const char* key,
                         int32_t& out) {
    // Top members have no prefix and are named plainly, as "version"; an entry's become
    // "plugins[2].numInputs".
    const std::string name = prefix.empty() ? std::string(key) : joined(prefix, key);
    const auto it = object.find(key);
    if (it == object.end()) {
        out = 0;
        return true;
    }
    const json& value = *it;
    // Must come before the signed test, which is also true for unsigned values: a number past the
    // int64_t range would be converted wrongly there.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > uint64_t(kMaxWhole)) return error = outsideRange(name, value), false;
        out = int32_t(value.get<uint64_t>());
        return true;
    }
    // The parser stores whole numbers without a minus sign as unsigned, so what arrives here from
    // parsed text is negative, and -1 is refused as outside the range.
    if (value.is_number_integer()) {
        const int64_t whole = value.get<int64_t>();
        if (whole < 0 || whole > kMaxWhole) return error = outsideRange(name, value), false;
        out = int32_t(whole);
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 4.5 is refused here, 4.0 goes on and reads as 4, and 1e10 passes as whole but fails the
        // range test next. The range must be checked before the cast, which is undefined for a
        // double that does not fit.
        if (std::trunc(number) != number) return error = name + " " + value.dump() + " is not a whole number", false;
        if (!(number >= 0.0 && number <= double(kMaxWhole))) return error = outsideRange(name, value), false;
        out = int32_t(number);
        return true;
    }
    error = wrongKind(name, value, "a whole number");
    return false;
}

bool readKeptBool(std::string& error, const json& object, const std::string& prefix, const char* key, bool fallback,
                  bool& out) {
    const auto it = object.find(key);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    if (!it->is_boolean()) return error = wrongKind(joined(prefix, key), *it, "true or false"), false;
    out = it->get<bool>();
    return true;
}

bool readKeptString(std::string& error, const json& object, const std::string& prefix, const char* key,
                    const std::string& fallback, size_t limit, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    if (!it->is_string()) return error = wrongKind(joined(prefix, key), *it, "a string"), false;
    // Counts bytes, not characters; a text of exactly the limit passes.
    if (it->get_ref<const std::string&>().size() > limit)
        return error = joined(prefix, key) + " is longer than " + std::to_string(limit) + " bytes", false;
    out = it->get<std::string>();
    return true;
}

// The pointer is set only after every element proved to be an object, so the entry readers can
// look up keys without checking again. It points into the given object and lasts only as long as
// that does.
bool readKeptObjects(std::string& error, const json& object, const char* key, const json*& out) {
    out = nullptr;
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_array()) return error = wrongKind(key, *it, "an array"), false;
    for (size_t i = 0; i < it->size(); ++i) {
        const json& element = (*it)[i];
        if (!element.is_object())
            return error = wrongKind(std::string(key) + "[" + std::to_string(i) + "]", element, "an object"), false;
    }
    out = &*it;
    return true;
}
