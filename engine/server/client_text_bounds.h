#pragma once
// The longest texts a client may hand the engine to keep, repeat to other
// clients or write into snapshots. Each lies far beyond any real value, so a
// longer one is refused by name and limit before any copy of it is made.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// A voice's id, and the id, name and control labels of a chain description.
inline constexpr size_t kMaxVoiceIdBytes = 1024;
// An endpoint id or an ASIO driver name.
inline constexpr size_t kMaxDeviceIdBytes = 512;
// A file path or an application's identity (its executable's path): Windows
// opens no path longer than 32767 UTF-16 units, each at most three bytes of UTF-8.
inline constexpr size_t kMaxPathBytes = 32767 * 3;

// True when the member `key` of `message` is a text longer than `limit` bytes.
bool textTooLong(const nlohmann::json& message, const char* key, size_t limit);
// The refusal's reason, "<name> is longer than <limit> bytes".
std::string tooLongReason(const std::string& name, size_t limit);
