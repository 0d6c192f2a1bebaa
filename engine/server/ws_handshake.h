#pragma once
// The WebSocket opening handshake of a freshly accepted connection: reads the
// HTTP request, refuses browser pages from foreign origins with 403, and
// answers 101 with the accept value of the client's key.
#include <string>
#include <string_view>

#include "platform/win/sockets.h"

inline constexpr size_t kHandshakeRequestLimit = 8192;
inline constexpr std::string_view kWebSocketKeySuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::string_view kHandshakeRefusal =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// True when the connection is now a WebSocket; on false nothing more is sent
// and the caller closes the socket.
bool wsHandshake(SOCKET s);

// True when the request carries no Origin header or only allowed origins.
bool originAllowed(std::string_view request);

// The 28-character Sec-WebSocket-Accept value of a key as sent.
std::string webSocketAcceptKey(std::string_view key);
