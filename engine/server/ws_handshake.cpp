#include "engine/server/ws_handshake.h"

#include <vector>

#include "engine/server/allowed_origins.h"
#include "engine/server/base64.h"
#include "engine/base/console_line.h"
#include "engine/server/sha1.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSwitchingPrefix =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
constexpr std::string_view kLineEnd = "\r\n";

// Letters A to Z only: header names are ASCII, and other bytes must keep
// their positions and values.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One line after the request line that holds a colon.
struct HeaderLine {
    std::string_view name;  // as sent, up to the colon: a blank before the colon is part of it
    size_t valueStart;      // just after the colon
    size_t end;             // where the line's CR LF starts; npos when the request ends inside the line
};

std::vector<HeaderLine> headerLines(std::string_view request) {
    std::vector<HeaderLine> lines;
    size_t start = request.find(kLineEnd);
    while (start != std::string_view::npos) {
        start += kLineEnd.size();
        const size_t end = request.find(kLineEnd, start);
        const std::string_view line = request.substr(start, end == std::string_view::npos ? end : end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) lines.push_back({line.substr(0, colon), start + colon + 1, end});
        start = end;
    }
    return lines;
}

bool named(const HeaderLine& line, std::string_view lowerName) {
    if (line.name.size() != lowerName.size()) return false;
    for (size_t i = 0; i < lowerName.size(); ++i) {
        if (lowerAscii(line.name[i]) != lowerName[i]) return false;
    }
    return true;
}

bool isAllowedOrigin(std::string_view value) {
    size_t first = 0, last = value.size();
    while (first < last && isBlank(value[first])) ++first;
    while (last > first && isBlank(value[last - 1])) --last;
    std::string origin;
    for (size_t i = first; i < last; ++i) origin += lowerAscii(value[i]);
    for (std::string_view allowed : kAllowedOrigins) {
        if (origin == allowed) return true;
    }
    return false;
}

// Reads the request one byte at a time up to its blank line or the size
// limit; false when the peer closed or failed, or the deadline passed, first.
bool readRequest(SOCKET s, std::string& request, Clock::time_point deadline) {
    request.reserve(1024);
    while (request.size() < kHandshakeRequestLimit) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || winsock::waitReadable(s, static_cast<DWORD>(left.count())) != 1) return false;
        char byte = 0;
        if (winsock::recv(s, &byte, 1) != 1) return false;
        request += byte;
        if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return true;
}
}  // namespace

bool originAllowed(std::string_view request) {
    for (const HeaderLine& line : headerLines(request)) {
        if (!named(line, "origin")) continue;
        if (line.end == std::string_view::npos) return false;
        if (!isAllowedOrigin(request.substr(line.valueStart, line.end - line.valueStart))) return false;
    }
    return true;
}

HandshakeJudgement judgeHandshakeRequest(std::string_view request) {
    if (!originAllowed(request)) return {HandshakeJudgement::Refuse, {}};
    for (const HeaderLine& line : headerLines(request)) {
        if (!named(line, "sec-websocket-key")) continue;
        if (line.end == std::string_view::npos) break;
        size_t value = line.valueStart;
        while (value < line.end && request[value] == ' ') ++value;  // spaces only: a tab is part of the key
        return {HandshakeJudgement::Upgrade, std::string(request.substr(value, line.end - value))};
    }
    return {HandshakeJudgement::Drop, {}};
}

std::string webSocketAcceptKey(std::string_view key) {
    std::string message(key);
    message.append(kWebSocketKeySuffix);
    const auto digest = sha1Digest(message);
    return base64Encode(digest.data(), digest.size());
}

bool wsHandshake(SOCKET s, std::chrono::milliseconds timeLimit) {
    std::string request;
    if (!readRequest(s, request, Clock::now() + timeLimit)) return false;

    const HandshakeJudgement judgement = judgeHandshakeRequest(request);
    if (judgement.verdict == HandshakeJudgement::Refuse) {
        winsock::send(s, kHandshakeRefusal.data(), static_cast<int>(kHandshakeRefusal.size()));
        printErrLine("[vocari-engine] refused a WebSocket from a web page");
        return false;
    }
    if (judgement.verdict == HandshakeJudgement::Drop) return false;

    std::string answer(kSwitchingPrefix);
    answer += webSocketAcceptKey(judgement.key);
    answer += "\r\n\r\n";
    return winsock::send(s, answer.data(), static_cast<int>(answer.size())) == static_cast<int>(answer.size());
}
