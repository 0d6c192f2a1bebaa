#pragma once
// Decodes one JSON string token as the parser would take it, keeping only
// its head: the type scan reads a "type" that may be megabytes long for a line
// that repeats a few hundred bytes of it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct JsonStringHead {
    std::string head;  // the first bytes of the decoded text, up to the bound asked for
    size_t bytes = 0;  // the whole decoded text's length
};

// `token` is the string as it stands in the text, quotes included; nothing
// when the parser would refuse it (a bad escape, a lone surrogate, a control
// character, a byte outside well-formed UTF-8, no closing quote).
std::optional<JsonStringHead> decodeJsonStringHead(std::string_view token, size_t headBytes);
