/*
 * Checks the companion messages and rebuilds each accepted one as compact JSON, so that clients
 * receive only the members read here. A request goes from handleCompanionRequest through
 * handleAppMessage to the function for its type, which fills its output text only once every check
 * has passed. An empty text therefore means there is nothing to broadcast. Only publications keep
 * state: the topic map, read and changed under its mutex, which is released before the broadcast
 * starts.
 */
#include "engine/server/companion_relay.h"

#include <string_view>

#include "engine/server/message_handlers.h"
#include "engine/server/wire_fields.h"

namespace {
// The refusal texts below spell these limits out as numbers, so both must change together.
constexpr size_t kMaxTopicBytes = 32;
constexpr size_t kMaxRequestIdBytes = 64;
constexpr size_t kMaxVoiceIdCodePoints = 64;

// Every accepted character is a single byte, so the byte limit on a topic is also its character
// limit.
bool validTopic(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// A UTF-8 character is at most four bytes: past this, no text can be within
// `maxCodePoints` characters, and it is refused before it is copied.
size_t bytesOfCodePoints(size_t maxCodePoints) { return maxCodePoints * 4; }

}  // namespace

// Does not validate the text. For the bytes C3 A9 (one accented letter), C3 masks to C0 and
// counts, A9 masks to 80 and does not, giving 1.
size_t utf8CodePoints(const std::string& text) {
    size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

bool readRequestId(const std::string& type, const RequestFields& message, std::string& out, std::string* errorOut) {
    std::string text, reason;
    const TextRead read = message.text("request_id", kMaxRequestIdBytes, text, reason);
    if (read == TextRead::missing) return refuseWire(type, "request_id is missing", errorOut);
    // A refused read can mean a wrong JSON kind or a string that is too long. The first is
    // answered with the reader's own reason; the second falls through to the message that states
    // the length and character rule.
    const bool isText = message.kindOf("request_id") == std::string_view("string");
    if (read == TextRead::refused && !isText) return refuseWire(type, reason, errorOut);
    bool printable = read == TextRead::taken && !text.empty();
    for (const char c : text) printable = printable && c >= 0x20 && c <= 0x7E;
    if (!printable) return refuseWire(type, "request_id must be 1 to 64 printable ASCII characters", errorOut);
    out = std::move(text);
    return true;
}

namespace {
// A text of 1 to `maxCodePoints` characters; null or absent gives null.
// Every refusal names the field in `what`.
bool readShortText(const std::string& type, const RequestFields& message, const char* key, size_t maxCodePoints,
                   const std::string& what, nlohmann::json& out, std::string* errorOut) {
    std::string text, reason;
    // This limit only bounds the copy. With 64 characters allowed, 256 bytes may be read, so 100
    // ASCII letters pass here and are refused by the code point count below.
    const TextRead read = message.text(key, bytesOfCodePoints(maxCodePoints), text, reason);
    // kindOf can return a null pointer, from which no string_view may be built, so a missing
    // member is given its kind without asking.
    const std::string_view kind = read == TextRead::missing ? "null" : message.kindOf(key);
    if (kind == "null") {
        out = nullptr;
        return true;
    }
    if (kind != "string")
        return refuseWire(type, std::string(key) + " is a JSON " + std::string(kind) + ", not a string or null",
                          errorOut);
    if (read != TextRead::taken || text.empty() || utf8CodePoints(text) > maxCodePoints)
        return refuseWire(type, what, errorOut);
    out = std::move(text);
    return true;
}
}  // namespace

bool readOptionalString(const std::string& type, const RequestFields& message, const char* key,
                        size_t maxCodePoints, nlohmann::json& out, std::string* errorOut) {
    return readShortText(type, message, key, maxCodePoints,
                         std::string(key) + " must be 1 to " + std::to_string(maxCodePoints) + " characters, or null",
                         out, errorOut);
}

bool publishAppTopic(AppTopics& topics, const RequestFields& message, std::string& out, std::string* errorOut) {
    static const std::string type = "app_publish";
    out.clear();
    std::string name, reason;
    if (message.text("topic", kMaxTopicBytes, name, reason) != TextRead::taken || !validTopic(name))
        return refuseWire(type, "topic must be 1 to 32 characters of a-z, 0-9 and _", errorOut);
    // Measured before it is written out: the data may be megabytes.
    BoundedValue data = message.value("data", kMaxAppDataBytes);
    // The pointer is tested first because comparing a null one with a string_view would read
    // through it.
    if (!data.kind || data.kind != std::string_view("object"))
        return refuseWire(type, "data must be a JSON object", errorOut);
    if (data.bytes > kMaxAppDataBytes)
        return refuseWire(type, "data is " + std::to_string(data.bytes) + " bytes, past the 65536 allowed", errorOut);
    // Written out before the lock is taken, so other sessions do not wait for this serialisation.
    const std::string dataText = dumpCompact(data.value);

    std::lock_guard<std::mutex> lock(topics.mutex);
    const auto kept = topics.topics.find(name);
    // Only a new name can meet the limit: with 16 topics kept, publishing to one of them still
    // succeeds.
    if (kept == topics.topics.end() && topics.topics.size() >= kMaxAppTopics)
        return refuseWire(type, "a 17th topic; at most 16 are kept", errorOut);
    // Compared as compact text. The JSON library keeps object members sorted by key, so the same
    // members sent in another order count as unchanged, and nobody is sent a repeat.
    if (kept != topics.topics.end() && dumpCompact(kept->second) == dataText) return true;
    // This must copy, and before the next line moves the value out; otherwise the topic would not
    // keep the published data.
    topics.topics[name] = data.value;
    const nlohmann::json change = {{"type", "app_publish"}, {"topic", name}, {"data", std::move(data.value)}};
    out = dumpCompact(nlohmann::json{{"type", "state_changed"}, {"change", change}});
    return true;
}

bool relayPersonaRequest(const RequestFields& message, std::string& out, std::string* errorOut) {
    static const std::string type = "persona_request";
    std::string requestId;
    if (!readRequestId(type, message, requestId, errorOut)) return false;
    int32_t channel = 0;
    if (!readIntField(type, message, "channel", 0, 6, true, 0, channel, errorOut)) return false;
    const bool voiceId = message.kindOf("voice_id") != nullptr;
    const BoolRead power = message.boolean("power");
    // Equal flags mean that both members were given or neither was, and either case is refused.
    if (voiceId == (power.kind != nullptr))
        return refuseWire(type, "exactly one of voice_id and power must be given", errorOut);
    nlohmann::json relay = {{"type", type}, {"request_id", requestId}, {"channel", channel}};
    if (power.kind) {
        if (!power.value) return refuseWire(type, "power may only be true", errorOut);
        relay["power"] = true;
    } else if (!readShortText(type, message, "voice_id", kMaxVoiceIdCodePoints,
                              "voice_id must be 1 to 64 characters, or null", relay["voice_id"], errorOut)) {
        // The member was created inside relay for the reader to fill; on refusal relay is
        // discarded and the output stays untouched.
        return false;
    }
    out = dumpCompact(relay);
    return true;
}

bool relayPersonaRequestResult(const RequestFields& message, std::string& out, std::string* errorOut) {
    static const std::string type = "persona_request_result";
    std::string requestId;
    if (!readRequestId(type, message, requestId, errorOut)) return false;
    const BoolRead ok = message.boolean("ok");
    if (!ok.isBool) return refuseWire(type, "ok must be true or false", errorOut);
    nlohmann::json reason = nullptr;
    nlohmann::json text = nullptr;
    // The reason and text are read only for a refusal. With ok true they go out as null, even if
    // the sender supplied them, so receivers find the same five members in each result.
    if (!ok.value) {
        if (!readOptionalString(type, message, "reason", 32, reason, errorOut)) return false;
        if (reason.is_null()) return refuseWire(type, "a refusal (ok false) must carry its reason", errorOut);
        if (!readOptionalString(type, message, "text", 300, text, errorOut)) return false;
    }
    out = dumpCompact(nlohmann::json{
        {"type", type}, {"request_id", requestId}, {"ok", ok.value}, {"reason", reason}, {"text", text}});
    return true;
}

// The last branch takes whatever is not one of the first two types, so callers must pass only the
// three companion types. The boolean results can be ignored because a refusal leaves the text
// empty.
std::string handleAppMessage(AppTopics& topics, const std::string& type, const RequestFields& message) {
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
    // Starts as an object so that having no topics gives {} and not null.
    nlohmann::json app = nlohmann::json::object();
    std::lock_guard<std::mutex> lock(topics.mutex);
    for (const auto& [name, data] : topics.topics) app[name] = data;
    return app;
}

void handleCompanionRequest(WireRequest& r) {
    const std::string text = handleAppMessage(r.server.appTopics, r.type, r.fields);
    if (!text.empty()) r.server.broadcast(text);
}
