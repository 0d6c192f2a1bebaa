#include "engine/server/companion_relay.h"

#include "engine/server/message_handlers.h"
#include "engine/server/wire_fields.h"

namespace {
constexpr size_t kMaxTopicBytes = 32;
constexpr size_t kMaxRequestIdBytes = 64;
constexpr size_t kMaxVoiceIdCodePoints = 64;

bool validTopic(const nlohmann::json& topic) {
    if (!topic.is_string()) return false;
    const std::string& text = topic.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxTopicBytes) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

size_t utf8CodePoints(const std::string& text) {
    size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

bool readRequestId(const std::string& type, const nlohmann::json& message, std::string& out, std::string* errorOut) {
    const nlohmann::json* id = findField(message, "request_id");
    if (!id) return refuseWire(type, "request_id is missing", errorOut);
    if (!id->is_string())
        return refuseWire(type, std::string("request_id is a JSON ") + id->type_name() + ", not a string", errorOut);
    const std::string& text = id->get_ref<const std::string&>();
    bool printable = !text.empty() && text.size() <= kMaxRequestIdBytes;
    for (const char c : text) printable = printable && c >= 0x20 && c <= 0x7E;
    if (!printable) return refuseWire(type, "request_id must be 1 to 64 printable ASCII characters", errorOut);
    out = text;
    return true;
}

bool readOptionalString(const std::string& type, const nlohmann::json& message, const char* key,
                        size_t maxCodePoints, nlohmann::json& out, std::string* errorOut) {
    const nlohmann::json* value = findField(message, key);
    if (!value || value->is_null()) {
        out = nullptr;
        return true;
    }
    if (!value->is_string())
        return refuseWire(type, std::string(key) + " is a JSON " + value->type_name() + ", not a string or null",
                          errorOut);
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || utf8CodePoints(text) > maxCodePoints)
        return refuseWire(type, std::string(key) + " must be 1 to " + std::to_string(maxCodePoints) +
                                    " characters, or null",
                          errorOut);
    out = text;
    return true;
}

bool publishAppTopic(AppTopics& topics, const nlohmann::json& message, std::string& out, std::string* errorOut) {
    static const std::string type = "app_publish";
    out.clear();
    const nlohmann::json* topic = findField(message, "topic");
    if (!topic || !validTopic(*topic))
        return refuseWire(type, "topic must be 1 to 32 characters of a-z, 0-9 and _", errorOut);
    const nlohmann::json* data = findField(message, "data");
    if (!data || !data->is_object()) return refuseWire(type, "data must be a JSON object", errorOut);
    const std::string dataText = dumpCompact(*data);
    if (dataText.size() > kMaxAppDataBytes)
        return refuseWire(type, "data is " + std::to_string(dataText.size()) + " bytes, past the 65536 allowed",
                          errorOut);
    const std::string& name = topic->get_ref<const std::string&>();

    std::lock_guard<std::mutex> lock(topics.mutex);
    const auto kept = topics.topics.find(name);
    if (kept == topics.topics.end() && topics.topics.size() >= kMaxAppTopics)
        return refuseWire(type, "a 17th topic; at most 16 are kept", errorOut);
    if (kept != topics.topics.end() && dumpCompact(kept->second) == dataText) return true;
    topics.topics[name] = *data;
    const nlohmann::json change = {{"type", "app_publish"}, {"topic", name}, {"data", *data}};
    out = dumpCompact(nlohmann::json{{"type", "state_changed"}, {"change", change}});
    return true;
}

bool relayPersonaRequest(const nlohmann::json& message, std::string& out, std::string* errorOut) {
    static const std::string type = "persona_request";
    std::string requestId;
    if (!readRequestId(type, message, requestId, errorOut)) return false;
    int32_t channel = 0;
    if (!readIntField(type, message, "channel", 0, 6, true, 0, channel, errorOut)) return false;
    const nlohmann::json* voiceId = findField(message, "voice_id");
    const nlohmann::json* power = findField(message, "power");
    if ((voiceId != nullptr) == (power != nullptr))
        return refuseWire(type, "exactly one of voice_id and power must be given", errorOut);
    nlohmann::json relay = {{"type", type}, {"request_id", requestId}, {"channel", channel}};
    if (power) {
        if (!power->is_boolean() || !power->get<bool>()) return refuseWire(type, "power may only be true", errorOut);
        relay["power"] = true;
    } else if (voiceId->is_null()) {
        relay["voice_id"] = nullptr;
    } else if (voiceId->is_string()) {
        const std::string& text = voiceId->get_ref<const std::string&>();
        if (text.empty() || utf8CodePoints(text) > kMaxVoiceIdCodePoints)
            return refuseWire(type, "voice_id must be 1 to 64 characters, or null", errorOut);
        relay["voice_id"] = text;
    } else {
        return refuseWire(type, std::string("voice_id is a JSON ") + voiceId->type_name() + ", not a string or null",
                          errorOut);
    }
    out = dumpCompact(relay);
    return true;
}

bool relayPersonaRequestResult(const nlohmann::json& message, std::string& out, std::string* errorOut) {
    static const std::string type = "persona_request_result";
    std::string requestId;
    if (!readRequestId(type, message, requestId, errorOut)) return false;
    const nlohmann::json* ok = findField(message, "ok");
    if (!ok || !ok->is_boolean()) return refuseWire(type, "ok must be true or false", errorOut);
    nlohmann::json reason = nullptr;
    nlohmann::json text = nullptr;
    if (!ok->get<bool>()) {
        if (!readOptionalString(type, message, "reason", 32, reason, errorOut)) return false;
        if (reason.is_null()) return refuseWire(type, "a refusal (ok false) must carry its reason", errorOut);
        if (!readOptionalString(type, message, "text", 300, text, errorOut)) return false;
    }
    out = dumpCompact(nlohmann::json{
        {"type", type}, {"request_id", requestId}, {"ok", ok->get<bool>()}, {"reason", reason}, {"text", text}});
    return true;
}

std::string handleAppMessage(AppTopics& topics, const std::string& type, const nlohmann::json& message) {
    std::string out;
    if (type == "app_publish")
        publishAppTopic(topics, message, out);
    else if (type == "persona_request")
        relayPersonaRequest(message, out);
    else
        relayPersonaRequestResult(message, out);
    return out;
}

nlohmann::json appTopicsJson(AppTopics& topics) {
    nlohmann::json app = nlohmann::json::object();
    std::lock_guard<std::mutex> lock(topics.mutex);
    for (const auto& [name, data] : topics.topics) app[name] = data;
    return app;
}

void handleCompanionRequest(WireRequest& r) {
    const std::string text = handleAppMessage(r.server.appTopics, r.type, r.json);
    if (!text.empty()) r.server.broadcast(text);
}
