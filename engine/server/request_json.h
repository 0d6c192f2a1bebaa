#pragma once
// Parses the text of one inbound request for the dispatcher. Nesting is
// bounded while parsing: a deep value would overflow the stack later, in the
// recursive copy and dump of the change broadcast.
#include <string>

#include <nlohmann/json.hpp>

// No request the shell sends nests beyond a handful of levels; 32 leaves room
// for any future message and keeps every later recursion shallow.
inline constexpr int kMaxRequestNesting = 32;

struct RequestJson {
    nlohmann::json json;  // containers nested beyond the limit are left out
    bool tooDeep = false;
};

// Throws the JSON library's parse error for text that is not JSON.
RequestJson parseRequestJson(const std::string& payload);

// The request's "type" when it is a non-empty text, else words naming the
// message, for a refusal line written before the type could be trusted.
std::string requestLabel(const nlohmann::json& json);
