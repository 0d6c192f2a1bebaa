#include "engine/server/request_json.h"

RequestJson parseRequestJson(const std::string& payload) {
    RequestJson parsed;
    // The library's parser keeps its own stack on the heap, so only the value
    // it builds needs bounding: containers past the limit are dropped as they open.
    const nlohmann::json::parser_callback_t bound = [&parsed](int depth, nlohmann::json::parse_event_t event,
                                                              nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (!opens || depth < kMaxRequestNesting) return true;
        parsed.tooDeep = true;
        return false;
    };
    parsed.json = nlohmann::json::parse(payload, bound, true, false);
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
