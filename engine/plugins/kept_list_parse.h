#pragma once
// Parses a kept list a client gives back into the JSON value its reader walks,
// within what a machine's list may hold. Only what the reader looks at is
// built: members it does not name are counted and passed over, and a value
// whose kind is wrong is kept as an empty value of that kind, so a list of
// tiny or nested values costs the engine no more than its bounds.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/json_nesting.h"

// The members of each entry that the reader takes.
inline constexpr std::array<std::string_view, 11> kKeptPluginMembers = {
    "uid", "ref", "name", "manufacturer", "version", "category", "path", "file", "numInputs", "numOutputs", "isInstrument"};
inline constexpr std::array<std::string_view, 3> kKeptBlockedMembers = {"path", "verdict", "detail"};
inline constexpr std::array<std::string_view, 2> kKeptStampMembers = {"path", "stamp"};

// Entries of each of the three lists. A machine has hundreds or a few
// thousand plugins in fewer files; this is far past any of them.
inline constexpr size_t kMaxKeptEntries = 10000;

namespace kept_list_detail {
// An entry is an object, each member a name and a value.
constexpr size_t entryValues(size_t members) { return 1 + 2 * members; }
}  // namespace kept_list_detail

// Values and member names of a list with every list at kMaxKeptEntries: the
// top object, its four members, and the entries with every member they name.
inline constexpr size_t kMaxKeptValues =
    kept_list_detail::entryValues(4) +
    kMaxKeptEntries * (kept_list_detail::entryValues(kKeptPluginMembers.size()) +
                       kept_list_detail::entryValues(kKeptBlockedMembers.size()) +
                       kept_list_detail::entryValues(kKeptStampMembers.size()));
// The engine writes three levels; the rest is room for members a later writer may nest.
inline constexpr size_t kMaxKeptNesting = kMaxJsonNesting;

// Fills `out` and returns true, or returns false with the reason: the text is
// not JSON, or a list holds more entries, or the text more values or levels,
// than the bounds above. The parse stops at the first bound passed.
bool parseKeptList(const std::string& text, nlohmann::json& out, std::string& reason);
