#pragma once
// Parses the text of one inbound request for the dispatcher. Nesting and the
// number of values are bounded while parsing: a deep value would overflow the
// stack later, in the recursive copy and dump of the change broadcast, and a
// frame of tiny values (a 60 MB array of zeros) would cost gigabytes as values.
// The parse stops at the first container past the nesting limit, so a frame of
// nothing but brackets costs no more than a shallow one.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json_nesting.h"

inline constexpr int kMaxRequestNesting = kMaxJsonNesting;
// Values and member names of one request. The largest a peer sends is a
// companion's published data (64 KiB of text, so at most some 33,000 values);
// this many cost a few megabytes as values.
inline constexpr size_t kMaxRequestValues = 100000;

struct RequestJson {
    nlohmann::json json;  // values past the count are left out
    bool tooDeep = false;  // only the top object's "type" is kept, for the refusal line
    bool tooLarge = false;  // only the top object's "type" is kept past the count, for the refusal line
    size_t typeBytes = 0;   // tooDeep: the whole type's length, of which "type" holds the head
};

// Throws the JSON library's parse error for text that is not JSON.
RequestJson parseRequestJson(const std::string& payload);

// The same for a frame's text that is read only once: past a megabyte, its
// pages go back to the system as the parse passes them, so a large member is
// not held twice over. Only the first 4 KiB of the text stay readable.
RequestJson parseReceivedRequest(std::string& payload);

// The request's "type" when it is a non-empty text, else words naming the
// message, for a refusal line written before the type could be trusted; never
// a copy, as the type may be megabytes.
const std::string& requestLabel(const nlohmann::json& json);

// The request's label as a refusal line written before any handler shows it:
// escaped, and cut with the whole type's length where only its head is kept.
std::string refusalLabel(const RequestJson& parsed);
