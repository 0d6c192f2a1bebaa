#pragma once
// The field readers of the kept list's strict reader. Each looks the key up
// in the object; on a bad value it writes the reason (naming the value's
// place and kind) into `error` and returns false.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Absent reads 0; a whole number from 0 to 2147483647 (4.0 included) is taken.
bool readKeptWholeNumber(std::string& error, const nlohmann::json& object, const std::string& prefix,
                         const char* key, int32_t& out);
bool readKeptBool(std::string& error, const nlohmann::json& object, const std::string& prefix, const char* key,
                  bool fallback, bool& out);
// A text past `limit` bytes is refused before it is copied.
bool readKeptString(std::string& error, const nlohmann::json& object, const std::string& prefix, const char* key,
                    const std::string& fallback, size_t limit, std::string& out);
// An array whose elements are all objects, left where it is; absent gives null.
bool readKeptObjects(std::string& error, const nlohmann::json& object, const char* key, const nlohmann::json*& out);
