#include "engine/server/client_text_bounds.h"

#include "engine/server/wire_fields.h"

bool textTooLong(const nlohmann::json& message, const char* key, size_t limit) {
    const nlohmann::json* value = findField(message, key);
    return value && value->is_string() && value->get_ref<const std::string&>().size() > limit;
}

std::string tooLongReason(const std::string& name, size_t limit) {
    return name + " is longer than " + std::to_string(limit) + " bytes";
}
