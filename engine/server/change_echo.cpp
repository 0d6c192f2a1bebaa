/*
 * Measures how long a change broadcast would be by running the JSON writer into a sink that only
 * adds up lengths, so a large request is sized without a copy of its text. Cutting down the echo
 * itself is left to RequestFields.
 */
#include "engine/server/change_echo.h"

#include <memory>
#include <string_view>

#include "engine/server/request_fields.h"

namespace {
constexpr std::string_view kEchoHead = "{\"type\":\"state_changed\",\"change\":";
constexpr std::string_view kEchoTail = "}";

// Takes the writer's output and keeps only its length.
class ByteCount : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++bytes; }
    void write_characters(const char*, std::size_t length) override { bytes += length; }
    size_t bytes = 0;
};
}  // namespace

size_t compactSize(const nlohmann::json& value) {
    // The writer shares ownership of the sink; this pointer is kept so the total can be read after
    // the dump.
    auto count = std::make_shared<ByteCount>();
    // Written as dumpCompact writes it: compact, UTF-8 kept, bad text replaced.
    nlohmann::detail::serializer<nlohmann::json> writer(count, ' ', nlohmann::json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return count->bytes;
}

// An empty object as the change gives 33 + 2 + 1 = 36 bytes. The head and tail must match the text
// that is really sent, or the size is off.
size_t changeEchoSize(const nlohmann::json& change) { return kEchoHead.size() + compactSize(change) + kEchoTail.size(); }

nlohmann::json echoedRequest(const RequestFields& request, std::initializer_list<const char*> readMembers) {
    return request.echoed(readMembers);
}
