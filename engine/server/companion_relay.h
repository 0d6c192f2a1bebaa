#pragma once
// The companion applications' three messages: app_publish keeps the last
// object of each topic, persona_request and persona_request_result are only
// checked. Each accepted message comes back as the normalised text that the
// session broadcasts to every client; a refused one prints its "[wire]
// REFUSED" line and changes nothing.
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/server/request_fields.h"

inline constexpr size_t kMaxAppTopics = 16;
inline constexpr size_t kMaxAppDataBytes = 65536;

struct AppTopics {
    std::mutex mutex;
    std::map<std::string, nlohmann::json> topics;  // under mutex; never shrinks
};

// The text to broadcast; empty when the message was refused or changed nothing.
std::string handleAppMessage(AppTopics& topics, const std::string& type, const RequestFields& message);

// Each returns true when the message is accepted (for a publication, also when
// its data equals what the topic holds: the output then stays empty).
bool publishAppTopic(AppTopics& topics, const RequestFields& message, std::string& out,
                     std::string* errorOut = nullptr);
bool relayPersonaRequest(const RequestFields& message, std::string& out, std::string* errorOut = nullptr);
bool relayPersonaRequestResult(const RequestFields& message, std::string& out, std::string* errorOut = nullptr);

bool readRequestId(const std::string& type, const RequestFields& message, std::string& out,
                   std::string* errorOut = nullptr);
// Null when the member is missing or null, else a string of 1 to maxCodePoints code points.
bool readOptionalString(const std::string& type, const RequestFields& message, const char* key,
                        size_t maxCodePoints, nlohmann::json& out, std::string* errorOut = nullptr);
// The bytes of the text that are not UTF-8 continuation bytes.
size_t utf8CodePoints(const std::string& text);

// The topics as one object, for the state snapshot's "app".
nlohmann::json appTopicsJson(AppTopics& topics);
