#pragma once
// The longest texts a client may hand the engine to keep, repeat to other
// clients or write into snapshots. Each lies far beyond any real value, so a
// longer one is refused by name and limit before any copy of it is made.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

class RequestFields;

// A voice's id, and the id, name and control labels of a chain description.
inline constexpr size_t kMaxVoiceIdBytes = 1024;
// An endpoint id or an ASIO driver name.
inline constexpr size_t kMaxDeviceIdBytes = 512;
// An id a client gives its request and gets back in the reply, and the name a
// user gives an app, which the app store keeps.
inline constexpr size_t kMaxClientIdBytes = 1024;
// A file path or an application's identity (its executable's path): Windows
// opens no path longer than 32767 UTF-16 units, each at most three bytes of UTF-8.
inline constexpr size_t kMaxPathBytes = 32767 * 3;
// The plugin scanner's kept list as a client gives it back: it is kept and
// repeated in every plugin list sent, and a scan of thousands of plugins writes
// well under a megabyte. Each text inside it is held to kMaxPathBytes.
inline constexpr size_t kMaxKeptListBytes = 8 << 20;
// A plugin's saved state as Base64, held by the plugin host until the
// plugin's child takes it: an effect saves kilobytes, and one that keeps an
// impulse response or a model some megabytes.
inline constexpr size_t kMaxPluginStateBytes = 16 << 20;

// The member `key` of `message` for a refusal to repeat, whatever its JSON
// kind, while its text fits `limit` bytes; else `fallback`.
nlohmann::json memberWithinOr(const RequestFields& message, const char* key, size_t limit,
                              const nlohmann::json& fallback);
// The refusal's reason, "<name> is longer than <limit> bytes".
std::string tooLongReason(const std::string& name, size_t limit);
