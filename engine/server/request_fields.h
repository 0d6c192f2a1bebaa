#pragma once
// What a handler may read of one inbound request: every read holds the member
// to a bound (a text to its bytes, a number to its range, an array to its
// count, a nested object through this same view). The parsed document stays
// with whoever made the view, so a read without a bound does not compile, and
// each read is told to the test hook that holds the handlers to their table.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// How a text read found its member.
enum class TextRead { missing, taken, refused };

struct JsonIntegerRead {
    bool present = false;
    bool isInteger = false;  // a JSON number with a whole value
    bool overflow = false;   // whole, but beyond a signed 64-bit integer
    bool inRange = false;    // whole and within the range the read was given
    int64_t value = 0;
    std::string valueText;   // as the range refusals print it
    std::string reason;      // why a present value is not a whole number
};

struct NumberRead {
    const char* kind = nullptr;  // the member's JSON kind; null when missing
    bool isNumber = false;
    bool inRange = false;  // finite and within the range the read was given
    double value = 0.0;
};

struct BoolRead {
    const char* kind = nullptr;  // the member's JSON kind; null when missing
    bool isBool = false;
    bool value = false;
};

// A member taken whole while its compact text fits the bound.
struct BoundedValue {
    const char* kind = nullptr;  // the member's JSON kind; null when missing
    size_t bytes = 0;            // its compact text's length, counted without writing it
    nlohmann::json value;        // a copy when within the bound, else null
};

class RequestFields {
public:
    // `type` names the request in the test hook's record; both must outlive the view.
    RequestFields(const nlohmann::json& message, const std::string& type);
    // A view is read where it is made: deferred work keeps what was read, never the request.
    RequestFields(const RequestFields&) = delete;
    RequestFields& operator=(const RequestFields&) = delete;

    const std::string& type() const { return *type_; }
    bool present() const { return value_ != nullptr; }
    bool isObject() const { return value_ && value_->is_object(); }
    bool isArray() const { return value_ && value_->is_array(); }
    // The JSON kind of the viewed value ("object", "string", ...), or "null"
    // when absent. The kind of a member tells nothing of its content.
    const char* kind() const;
    // The JSON kind of the member `key`, or null when it is missing.
    const char* kindOf(const char* key) const;

    // A text of at most `limit` bytes. A longer one is refused by name and
    // limit before anything copies it. Missing leaves `out` alone; refused
    // writes the reason. `label` replaces the key in the reason.
    TextRead text(const char* key, size_t limit, std::string& out, std::string& reason,
                  const char* label = nullptr) const;
    // Throws the JSON library's own type error when the member is present and
    // not a text, as reading it as a text would.
    void throwUnlessText(const char* key) const;
    JsonIntegerRead integer(const char* key, int64_t min, int64_t max, const char* label = nullptr) const;
    NumberRead number(const char* key, double min, double max, const char* label = nullptr) const;
    BoolRead boolean(const char* key) const;
    // The member as a value this view reads further; absent when missing.
    RequestFields object(const char* key, const char* label = nullptr) const;
    // The member as an array read up to `maxCount` elements, each through
    // element(); the caller refuses a longer one in its own words, by
    // elementsHeld(). Only a view an array read made hands out elements.
    RequestFields array(const char* key, size_t maxCount, const char* label = nullptr) const;
    // The elements a read may take: at most the bound of the array read, else 0.
    size_t size() const;
    // What the array holds, for a refusal to name; none past size() is handed out.
    size_t elementsHeld() const;
    // Absent at or past size().
    RequestFields element(size_t index) const;

    // The member whatever its kind, while its compact text fits `limit` bytes.
    BoundedValue value(const char* key, size_t limit) const;
    // The member for a refusal to repeat, whatever its kind, while its text
    // fits `limit` bytes; `fallback` when it is missing or past that.
    nlohmann::json within(const char* key, size_t limit, const nlohmann::json& fallback) const;
    // The request as its change broadcast carries it: whole while that fits
    // the echo's bound, else only its "type" and the members named.
    nlohmann::json echoed(std::initializer_list<const char*> readMembers) const;

private:
    RequestFields(const nlohmann::json* value, const std::string* type, size_t bound = 0)
        : value_(value), type_(type), bound_(bound) {}
    const nlohmann::json* member(const char* key) const;

    const nlohmann::json* value_;  // null: absent
    const std::string* type_;
    size_t bound_;  // the elements an array read allows; 0 for any other view
};

// What one read asked for, and its bound: bytes for a text or a value, the
// range of a number, the count of an array; none for a true or false or an object.
enum class FieldKind { text, integer, number, boolean, object, array, value, echo };
struct FieldAsked {
    std::string type;
    std::string key;  // the label, when the read gave one
    FieldKind kind = FieldKind::text;
    std::string bound;
};
// While set, every read on this thread is added here: the server tests hold
// each request type's reads to what its handler is listed as asking for.
extern thread_local std::vector<FieldAsked>* fieldsAsked;
