#pragma once
// Finds a request's "type" in its text without parsing it into values, for
// the refusal line of a request whose parse was stopped part-way.
#include <optional>
#include <string>

// The text of the top object's last "type" member when that is a string;
// nothing when the text is not an object or holds no such member. Neither
// the nesting nor the rest of the text is checked.
std::optional<std::string> scanRequestType(const std::string& text);
