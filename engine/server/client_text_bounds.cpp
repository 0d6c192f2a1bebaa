#include "engine/server/client_text_bounds.h"

#include "engine/server/change_echo.h"
#include "engine/server/wire_fields.h"

std::string tooLongReason(const std::string& name, size_t limit) {
    return name + " is longer than " + std::to_string(limit) + " bytes";
}

const nlohmann::json* memberWithin(const nlohmann::json& message, const char* key, size_t limit) {
    const nlohmann::json* value = findField(message, key);
    if (!value) return nullptr;
    // Counted as written, without a copy: a member of any kind may be megabytes.
    const size_t bytes = value->is_string() ? value->get_ref<const std::string&>().size() : changeEchoSize(*value);
    return bytes <= limit ? value : nullptr;
}

nlohmann::json memberWithinOr(const nlohmann::json& message, const char* key, size_t limit,
                              const nlohmann::json& fallback) {
    const nlohmann::json* member = memberWithin(message, key, limit);
    return member ? *member : fallback;
}
