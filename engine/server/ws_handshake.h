#pragma once
// The WebSocket opening handshake of a freshly accepted connection: reads the
// HTTP request, refuses browser pages from foreign origins with 403, and
// answers 101 with the accept value of the client's key.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/win/sockets.h"

inline constexpr size_t kHandshakeRequestLimit = 8192;
// A local program sends its upgrade request at once; a connection still
// without one after this long is let go, so stalled connections cannot keep
// their threads (and their places among the connected clients) for ever.
inline constexpr std::chrono::milliseconds kHandshakeTimeLimit{5000};
inline constexpr std::string_view kWebSocketKeySuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::string_view kHandshakeRefusal =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// What a complete (or cut-off) upgrade request earns.
struct HandshakeJudgement {
    enum Verdict { Upgrade, Refuse, Drop } verdict = Drop;  // Refuse answers 403, Drop answers nothing
    std::string key;  // for Upgrade: the key as sent, trailing blanks kept
};

// True when the connection is now a WebSocket; on false nothing more is sent
// and the caller closes the socket. A request not complete within the time
// limit ends it like a peer that went away.
bool wsHandshake(SOCKET s, std::chrono::milliseconds timeLimit = kHandshakeTimeLimit);

// Judges the request's header lines only: the request line is never a header,
// so a path that looks like one counts for nothing.
HandshakeJudgement judgeHandshakeRequest(std::string_view request);

// True when the request carries no Origin header or only allowed origins.
bool originAllowed(std::string_view request);

// The 28-character Sec-WebSocket-Accept value of a key as sent.
std::string webSocketAcceptKey(std::string_view key);
