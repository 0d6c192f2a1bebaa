#include "engine/server/request_json.h"

namespace {
using Event = nlohmann::json::parse_event_t;

// The parser's callback: decides, value by value, what the parsed request keeps.
// The library's parser keeps its own stack on the heap, so only the value it
// builds needs bounding.
class RequestBound {
public:
    explicit RequestBound(RequestJson& parsed) : parsed(parsed) {}

    bool operator()(int depth, Event event, nlohmann::json& value) {
        const bool opens = event == Event::object_start || event == Event::array_start;
        if (opens && depth == 0) {
            topIsObject = event == Event::object_start;
            return true;
        }
        if (event == Event::object_end || event == Event::array_end) return true;
        if (opens && depth >= kMaxRequestNesting) {
            // Dropped as it opens; what it holds is never built.
            parsed.tooDeep = true;
            return false;
        }
        if (event == Event::key && depth == 1 && topIsObject) typeMember = value == "type";
        return admit(depth);
    }

private:
    bool admit(int depth) {
        if (!parsed.tooLarge && ++values <= kMaxRequestValues) return true;
        parsed.tooLarge = true;
        return depth == 1 && topIsObject && typeMember;
    }

    RequestJson& parsed;
    size_t values = 0;
    bool topIsObject = false;
    bool typeMember = false;  // the top object's member being read is "type"
};
}  // namespace

RequestJson parseRequestJson(const std::string& payload) {
    RequestJson parsed;
    RequestBound bound(parsed);
    const nlohmann::json::parser_callback_t callback = [&bound](int depth, Event event, nlohmann::json& value) {
        return bound(depth, event, value);
    };
    parsed.json = nlohmann::json::parse(payload, callback, true, false);
    return parsed;
}

std::string requestLabel(const nlohmann::json& json) {
    if (json.is_object()) {
        const auto type = json.find("type");
        if (type != json.end() && type->is_string() && !type->get_ref<const std::string&>().empty())
            return type->get<std::string>();
    }
    return "a message";
}
