#pragma once
// Finds a request's "type" in its text without parsing it into values, for
// the refusal line of a request whose parse was stopped part-way.
#include <cstddef>
#include <optional>
#include <string>

#include "engine/base/console_line.h"
#include "engine/server/json_string_head.h"

// As much of a type as a refusal line repeats: a client may send megabytes of
// it, and the line shows kEchoLimit bytes and the whole length.
inline constexpr size_t kScannedTypeHead = kEchoLimit + 1;

// The top object's last "type" member, decoded to its head, when that is a
// string the parser would take; nothing when the text is not an object or
// holds no such member. Neither the nesting nor the rest of the text is checked.
std::optional<JsonStringHead> scanRequestType(const std::string& text);
