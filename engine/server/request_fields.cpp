/*
 * Reads members of a parsed request without handing out the document itself. Lookups go through
 * member(), which gives null for a missing key and for a view that is absent or not an object, so
 * a read on such a view reports a missing member instead of failing. object(), array() and
 * element() return further views into the same document, copying nothing, while the value reads
 * return what they found with a verdict on kind and range, which the caller must check before
 * using the value.
 */
#include "engine/server/request_fields.h"

#include <algorithm>
#include <cmath>

#include "engine/server/change_echo.h"
#include "engine/server/client_text_bounds.h"
#include "engine/server/wire_fields.h"

// Thread-local, so a list set on one thread records nothing from reads made on another.
thread_local std::vector<FieldAsked>* fieldsAsked = nullptr;

namespace {
// 2^63 is exact as a double, while the largest int64_t is not and would round up to it; the upper
// comparison is therefore a strict one.
constexpr double kTwoTo63 = 9223372036854775808.0;

void tell(const RequestFields& fields, const char* name, FieldKind kind, std::string bound) {
    // Nested views carry the request's type along, so their reads are recorded under it as well.
    if (fieldsAsked) fieldsAsked->push_back(FieldAsked{fields.type(), name, kind, std::move(bound)});
}

std::string bytesBound(size_t limit) { return std::to_string(limit) + " bytes"; }

std::string kindReason(const char* name, const nlohmann::json& value, const char* ending) {
    return std::string(name) + " is a JSON " + value.type_name() + ending;
}

// The whole-number reading of a member, before any range is applied.
JsonIntegerRead readWhole(const nlohmann::json* value, const char* name) {
    JsonIntegerRead r;
    if (!value) return r;
    r.present = true;
    // Unsigned comes first because is_number_integer() is true for unsigned numbers too, and
    // reading 9223372036854775808 as signed would turn it negative.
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
        // trunc() leaves an infinity unchanged, so finiteness needs its own test. 2.5 is refused
        // here, while 3.0 goes on as the integer 3.
        if (!std::isfinite(d) || std::trunc(d) != d) {
            r.reason = std::string(name) + " " + g + " is not a whole number";
            return r;
        }
        r.isInteger = true;
        // Converting a double outside this range to int64_t is undefined. 1e19 sets overflow
        // instead, leaves value at 0 and keeps its printed form in valueText.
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
}  // namespace

RequestFields::RequestFields(const nlohmann::json& message, const std::string& type) : value_(&message), type_(&type) {}

const char* RequestFields::kind() const { return value_ ? value_->type_name() : "null"; }

const nlohmann::json* RequestFields::member(const char* key) const {
    if (!isObject()) return nullptr;
    const auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

const char* RequestFields::kindOf(const char* key) const {
    const nlohmann::json* value = member(key);
    return value ? value->type_name() : nullptr;
}

TextRead RequestFields::text(const char* key, size_t limit, std::string& out, std::string& reason,
                             const char* label) const {
    const char* name = label ? label : key;
    // Recorded before the lookup, so a read counts as asked for even when the member is missing.
    tell(*this, name, FieldKind::text, bytesBound(limit));
    const nlohmann::json* value = member(key);
    if (!value) return TextRead::missing;
    if (!value->is_string()) {
        reason = kindReason(name, *value, ", not a string");
        return TextRead::refused;
    }
    // Taken by reference, so an overlong text is measured without being copied. The limit is
    // inclusive: with 64, a text of 64 bytes is taken and one of 65 refused.
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() > limit) {
        reason = tooLongReason(name, limit);
        return TextRead::refused;
    }
    out = text;
    return TextRead::taken;
}

void RequestFields::throwUnlessText(const char* key) const {
    const nlohmann::json* value = member(key);
    if (value && !value->is_string()) (void)value->get<std::string>();
}

JsonIntegerRead RequestFields::integer(const char* key, int64_t min, int64_t max, const char* label) const {
    const char* name = label ? label : key;
    tell(*this, name, FieldKind::integer, std::to_string(min) + " to " + std::to_string(max));
    JsonIntegerRead r = readWhole(member(key), name);
    // value is 0 after an overflow or a wrong kind, so without the two flags a range of 0 to 10
    // would accept 1e19.
    r.inRange = r.isInteger && !r.overflow && r.value >= min && r.value <= max;
    return r;
}

NumberRead RequestFields::number(const char* key, double min, double max, const char* label) const {
    tell(*this, label ? label : key, FieldKind::number, formatG(min) + " to " + formatG(max));
    NumberRead r;
    const nlohmann::json* value = member(key);
    if (!value) return r;
    r.kind = value->type_name();
    r.isNumber = value->is_number();
    if (!r.isNumber) return r;
    r.value = value->get<double>();
    // value is kept even when out of range: 1.5 read against 0 to 1 gives isNumber true, inRange
    // false and value 1.5.
    r.inRange = std::isfinite(r.value) && r.value >= min && r.value <= max;
    return r;
}

BoolRead RequestFields::boolean(const char* key) const {
    tell(*this, key, FieldKind::boolean, "");
    BoolRead r;
    const nlohmann::json* value = member(key);
    if (!value) return r;
    r.kind = value->type_name();
    r.isBool = value->is_boolean();
    // The kind test must come first, as get<bool>() throws for any other kind; the number 1 is not
    // taken as true.
    r.value = r.isBool && value->get<bool>();
    return r;
}

RequestFields RequestFields::object(const char* key, const char* label) const {
    tell(*this, label ? label : key, FieldKind::object, "");
    // A member of another kind still gives a present view; isObject() is false there and reads
    // through it find nothing.
    return RequestFields(member(key), type_);
}

RequestFields RequestFields::array(const char* key, size_t maxCount, const char* label) const {
    tell(*this, label ? label : key, FieldKind::array, "at most " + std::to_string(maxCount));
    return RequestFields(member(key), type_, maxCount);
}

// With a bound of 8 and 12 elements held this is 8, while elementsHeld() says 12.
size_t RequestFields::size() const { return std::min(elementsHeld(), bound_); }

size_t RequestFields::elementsHeld() const { return isArray() ? value_->size() : 0; }

RequestFields RequestFields::element(size_t index) const {
    // An element's view has bound 0, so an array directly inside an array hands out no elements of
    // its own.
    return RequestFields(index < size() ? &(*value_)[index] : nullptr, type_);
}

BoundedValue RequestFields::value(const char* key, size_t limit) const {
    tell(*this, key, FieldKind::value, bytesBound(limit));
    BoundedValue r;
    const nlohmann::json* value = member(key);
    if (!value) return r;
    r.kind = value->type_name();
    // Counted as written, without a copy: a member of any kind may be megabytes.
    r.bytes = compactSize(*value);
    // Past the limit value stays null, just as for a member that is JSON null; comparing bytes
    // with the limit tells them apart.
    if (r.bytes <= limit) r.value = *value;
    return r;
}

nlohmann::json RequestFields::within(const char* key, size_t limit, const nlohmann::json& fallback) const {
    tell(*this, key, FieldKind::value, bytesBound(limit));
    const nlohmann::json* value = member(key);
    if (!value) return fallback;
    // Counted without a copy: a member of any kind may be megabytes.
    const size_t bytes = value->is_string() ? value->get_ref<const std::string&>().size() : changeEchoSize(*value);
    // A text is measured by its raw bytes, without quotes or escapes, and other kinds by their
    // echo size.
    return bytes <= limit ? *value : fallback;
}

nlohmann::json RequestFields::echoed(std::initializer_list<const char*> readMembers) const {
    tell(*this, "the request", FieldKind::echo, bytesBound(kMaxChangeEcho));
    // The view must be present here, since value_ is dereferenced unchecked.
    if (changeEchoSize(*value_) <= kMaxChangeEcho) return *value_;
    nlohmann::json read = {{"type", value_->at("type")}};
    // Named members are copied whole with no size check, so name only those already read within a
    // bound; one missing from the request is left out.
    for (const char* name : readMembers)
        if (const nlohmann::json* value = member(name)) read[name] = *value;
    return read;
}
