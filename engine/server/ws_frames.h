#pragma once
// WebSocket frames after the handshake: one frame is one message. Client
// frames may be masked or not; the server's frames are never masked or
// fragmented, and it sends only text and pong frames.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win/sockets.h"

inline constexpr uint64_t kMaxFramePayload = 67108864;  // 64 MiB
// RFC 6455 caps a control frame's payload so it always fits one small read.
inline constexpr uint64_t kMaxControlPayload = 125;
inline constexpr int kOpContinuation = 0;
inline constexpr int kOpText = 1;
inline constexpr int kOpBinary = 2;
inline constexpr int kOpClose = 8;
inline constexpr int kOpPing = 9;
inline constexpr int kOpPong = 10;
inline constexpr size_t kMaxFrameHeader = 14;  // 2 + 8 length bytes + 4 mask bytes
// A client may stay silent between frames for as long as it likes, but a
// frame once begun arrives at a local program's pace: one that stops for this
// long drops its client, so it cannot hold its place and thread for ever.
inline constexpr std::chrono::milliseconds kFrameStallLimit{5000};

// A received frame's header. RSV bits are not kept: nothing here uses them.
struct FrameHeader {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    uint64_t length = 0;  // all 64 bits of the long form, top bit included
    std::array<uint8_t, 4> mask{};
};

// The whole header's size in bytes (2 to 14), from its second byte alone.
size_t frameHeaderSize(uint8_t secondByte);
// Decodes a header of frameHeaderSize(bytes[1]) bytes.
FrameHeader decodeFrameHeader(const uint8_t* bytes);
// Why the frame must end the connection before any of its payload is read
// (the text after "dropped a client: "), or empty when it may be read.
std::string frameRefusal(const FrameHeader& header);
// XORs payload bytes with the mask key; `offset` is where they start in the payload.
void unmaskPayload(char* bytes, size_t count, const std::array<uint8_t, 4>& mask, uint64_t offset);

// Receives up to `length` bytes: the count, 0 at the end of the stream, below 0 on an error.
using ByteSource = std::function<int(char* buffer, int length)>;
// Reads one frame into `payload` (which the caller empties first): the opcode,
// or -1 when the stream broke or the frame must end the connection.
int readFrame(const ByteSource& source, std::string& payload);

// readFrame over the socket; a frame whose bytes stop arriving for `stallLimit`
// after its first one ends the connection with a line.
int wsRecv(SOCKET s, std::string& payload, std::chrono::milliseconds stallLimit = kFrameStallLimit);

// True when exactly `count` bytes arrived (also for a count below 1).
bool recvAll(SOCKET s, char* buffer, int32_t count);

// True when the whole frame was sent. A frame cut off half-way also shuts the
// sending direction down, so the peer never reads a torn frame as a good one.
bool writeFrame(SOCKET s, int opcode, const std::string& payload);
