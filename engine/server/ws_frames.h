#pragma once
// WebSocket frames after the handshake: one frame is one message. Client
// frames may be masked or not; the server's frames are never masked or
// fragmented, and it sends only text and pong frames.
#include <cstdint>
#include <string>

#include "platform/win/sockets.h"

inline constexpr uint64_t kMaxFramePayload = 67108864;  // 64 MiB
inline constexpr int kOpContinuation = 0;
inline constexpr int kOpText = 1;
inline constexpr int kOpBinary = 2;
inline constexpr int kOpClose = 8;
inline constexpr int kOpPing = 9;
inline constexpr int kOpPong = 10;

// Reads one frame into `payload` (which the caller empties first): the opcode,
// or -1 when the connection broke or the frame is over the limit.
int wsRecv(SOCKET s, std::string& payload);

// True when exactly `count` bytes arrived (also for a count below 1).
bool recvAll(SOCKET s, char* buffer, int32_t count);

// True when the whole frame was sent. A frame cut off half-way also shuts the
// sending direction down, so the peer never reads a torn frame as a good one.
bool writeFrame(SOCKET s, int opcode, const std::string& payload);
