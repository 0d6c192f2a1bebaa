#include "engine/server/request_json.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/base/console_line.h"
#include "engine/server/read_once_text.h"
#include "engine/server/request_type_scan.h"

namespace {
using Json = nlohmann::json;

// Builds the request from the parser's events and stops the parse at the
// first container past the nesting limit: the library's own DOM builders keep
// a record per level, so a text of nothing but brackets would cost hundreds of
// megabytes before any value could be dropped.
class RequestBuilder {
public:
    explicit RequestBuilder(RequestJson& parsed) : parsed(parsed) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json::binary(value)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        keyKept = false;
        if (open_.back() == nullptr) return true;
        if (open_.size() == 1 && topIsObject) typeMember = name == "type";
        if (!admit()) return true;
        pendingKey = std::move(name);
        keyKept = true;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    bool open(Json container) {
        if (open_.empty()) {
            topIsObject = container.is_object();
            parsed.json = std::move(container);
            open_.push_back(&parsed.json);
            return true;
        }
        if (open_.size() >= size_t(kMaxRequestNesting)) {
            parsed.tooDeep = true;
            return false;
        }
        open_.push_back(insert(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    bool place(Json value) {
        if (open_.empty()) {
            admit();
            parsed.json = std::move(value);
        } else {
            insert(std::move(value));
        }
        return true;
    }

    // The value's place in the open container, or null when it is left out.
    Json* insert(Json value) {
        Json* parent = open_.back();
        if (parent == nullptr) return nullptr;
        if (parent->is_object()) {
            if (!keyKept || !admit()) return nullptr;
            keyKept = false;
            Json& slot = (*parent)[pendingKey];
            slot = std::move(value);
            return &slot;
        }
        if (!admit()) return nullptr;
        parent->push_back(std::move(value));
        return &parent->back();
    }

    // Counts a member name or value; past the count only the top object's
    // "type" is kept, for the refusal line.
    bool admit() {
        if (!parsed.tooLarge && ++values <= kMaxRequestValues) return true;
        parsed.tooLarge = true;
        return open_.size() == 1 && topIsObject && typeMember;
    }

    RequestJson& parsed;
    std::vector<Json*> open_;  // the containers being read, outermost first; null for one left out
    Json::string_t pendingKey;
    size_t values = 0;
    bool keyKept = false;
    bool topIsObject = false;
    bool typeMember = false;  // the top object's member being read is "type"
};
}  // namespace

namespace {
// Texts this short are parsed in place; past it, the text behind the parser goes back to the system.
constexpr size_t kReadOnceFrom = 1 << 20;
// The head a refusal or error line quotes stays readable.
constexpr size_t kKeptHead = 4096;

// The parse stopped part-way; the type may stand after the deep member.
void keepOnlyType(RequestJson& parsed, std::optional<JsonStringHead> type) {
    parsed.json = Json::object();
    if (!type) return;
    parsed.json["type"] = std::move(type->head);
    parsed.typeBytes = type->bytes;
}
}  // namespace

RequestJson parseRequestJson(const std::string& payload) {
    RequestJson parsed;
    RequestBuilder builder(parsed);
    Json::sax_parse(payload, &builder, Json::input_format_t::json, true, false);
    if (parsed.tooDeep) keepOnlyType(parsed, scanRequestType(payload));
    return parsed;
}

RequestJson parseReceivedRequest(std::string& payload) {
    if (payload.size() < kReadOnceFrom) return parseRequestJson(payload);
    // Found first: once parsed, the text behind a deep member is gone. Only
    // its head is kept, so a type of megabytes is not held a second time.
    std::optional<JsonStringHead> type = scanRequestType(payload);
    RequestJson parsed;
    RequestBuilder builder(parsed);
    char* text = payload.data();
    Json::sax_parse(ReadOnceText(text, text + kKeptHead), ReadOnceText(text + payload.size(), nullptr), &builder,
                    Json::input_format_t::json, true, false);
    if (parsed.tooDeep) keepOnlyType(parsed, std::move(type));
    return parsed;
}

const std::string& requestLabel(const nlohmann::json& json) {
    static const std::string kNoLabel = "a message";
    if (json.is_object()) {
        const auto type = json.find("type");
        if (type != json.end() && type->is_string() && !type->get_ref<const std::string&>().empty())
            return type->get_ref<const std::string&>();
    }
    return kNoLabel;
}

std::string refusalLabel(const RequestJson& parsed) {
    const std::string& label = requestLabel(parsed.json);
    return echoedHead(label, std::max(parsed.typeBytes, label.size()));
}
