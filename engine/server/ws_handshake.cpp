#include "engine/server/ws_handshake.h"

#include "engine/server/allowed_origins.h"
#include "engine/server/base64.h"
#include "engine/server/console_line.h"
#include "engine/server/sha1.h"

namespace {
constexpr std::string_view kSwitchingPrefix =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
constexpr std::string_view kKeyHeader = "sec-websocket-key:";
constexpr std::string_view kOriginHeader = "\r\norigin:";

// Letters A to Z only: header names are ASCII, and other bytes must keep
// their positions and values.
std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the request one byte at a time up to its blank line or the limit;
// false when the peer closed or failed first.
bool readRequest(SOCKET s, std::string& request) {
    request.reserve(1024);
    while (request.size() < kHandshakeRequestLimit) {
        char byte = 0;
        if (winsock::recv(s, &byte, 1) != 1) return false;
        request += byte;
        if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return true;
}

// The key as sent, trailing blanks kept; false when the header is missing or
// has no line end after it.
bool findKey(const std::string& request, std::string& key) {
    const std::string lower = lowerAscii(request);
    if (lower.size() < kKeyHeader.size()) return false;
    const size_t name = lower.find(kKeyHeader);
    if (name == std::string::npos) return false;
    size_t value = request.find(':', name) + 1;
    while (value < request.size() && request[value] == ' ') ++value;
    if (request.size() < 2 || value > request.size() - 2) return false;
    const size_t end = request.find("\r\n", value);
    if (end == std::string::npos) return false;
    key = request.substr(value, end - value);
    return true;
}
}  // namespace

bool originAllowed(std::string_view request) {
    const std::string lower = lowerAscii(request);
    size_t header = lower.find(kOriginHeader);
    while (header != std::string::npos) {
        const size_t value = header + kOriginHeader.size();
        if (lower.size() - value < 2) return false;
        const size_t end = lower.find("\r\n", value);
        if (end == std::string::npos) return false;
        size_t first = value, last = end;
        while (first < last && isBlank(lower[first])) ++first;
        while (last > first && isBlank(lower[last - 1])) --last;
        const std::string_view origin(lower.data() + first, last - first);
        bool known = false;
        for (std::string_view allowed : kAllowedOrigins) known = known || origin == allowed;
        if (!known) return false;
        header = lower.find(kOriginHeader, header + 1);
    }
    return true;
}

std::string webSocketAcceptKey(std::string_view key) {
    std::string message(key);
    message.append(kWebSocketKeySuffix);
    const auto digest = sha1Digest(message);
    return base64Encode(digest.data(), digest.size());
}

bool wsHandshake(SOCKET s) {
    std::string request;
    if (!readRequest(s, request)) return false;

    if (!originAllowed(request)) {
        winsock::send(s, kHandshakeRefusal.data(), static_cast<int>(kHandshakeRefusal.size()));
        printErrLine("[vocari-engine] refused a WebSocket from a web page");
        return false;
    }

    std::string key;
    if (!findKey(request, key)) return false;

    std::string answer(kSwitchingPrefix);
    answer += webSocketAcceptKey(key);
    answer += "\r\n\r\n";
    return winsock::send(s, answer.data(), static_cast<int>(answer.size())) == static_cast<int>(answer.size());
}
