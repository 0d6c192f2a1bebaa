/*
 * Words the refusal of an over-long text and fetches the member it repeats, leaving the size check
 * to RequestFields::within.
 */
#include "engine/server/client_text_bounds.h"

#include "engine/server/request_fields.h"

std::string tooLongReason(const std::string& name, size_t limit) {
    return name + " is longer than " + std::to_string(limit) + " bytes";
}

nlohmann::json memberWithinOr(const RequestFields& message, const char* key, size_t limit,
                              const nlohmann::json& fallback) {
    return message.within(key, limit, fallback);
}
