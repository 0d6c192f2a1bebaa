/*
 * Reads and writes WebSocket frames over a blocking socket. For reading, wsRecv wraps the socket
 * in a byte source with a stall limit, and readFrame takes the header in two steps, checks it,
 * then collects and unmasks the payload. Headers are judged before payload memory is taken. A
 * failed read gives -1, and the stream can't be picked up again from there, as part of a frame may
 * be gone. writeFrame builds a whole frame in memory and sends it until done or failed.
 */
#include "engine/server/ws_frames.h"

#include <algorithm>
#include <vector>

#include "engine/base/console_line.h"

namespace {
// The payload buffer grows by this much as bytes arrive, so a header that
// announces a large payload costs memory only for what is really sent.
constexpr size_t kPayloadChunk = 64 * 1024;

uint64_t bigEndian(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// One receive may bring fewer bytes than asked, so it loops until count is reached. A close or
// error (0 or less) gives false, with the buffer perhaps partly filled. A count of 0 succeeds
// without touching the source.
bool receiveExact(const ByteSource& source, char* buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        const size_t want = count - got;
        // The source takes an int length, so a single request is capped at 1 GiB and the loop
        // fetches the rest.
        const int n = source(buffer + got, want > 0x40000000 ? 0x40000000 : static_cast<int>(want));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

ByteSource socketSource(SOCKET s) {
    return [s](char* buffer, int length) { return winsock::recv(s, buffer, length); };
}

// Blocks without limit for a frame's first byte, then at most `stallLimit` for each later one.
ByteSource frameSource(SOCKET s, std::chrono::milliseconds stallLimit) {
    // The begun flag lives inside the source, so each frame needs a new one: a reused source would
    // apply the stall limit to an idle client waiting between frames.
    return [s, stallLimit, begun = false](char* buffer, int length) mutable {
        if (begun) {
            // The limit covers each wait for more bytes, not the whole frame, so a slow frame that
            // keeps moving isn't dropped.
            const int ready = winsock::waitReadable(s, static_cast<DWORD>(stallLimit.count()));
            if (ready == 0) {
                printOutLine("[wire] dropped a client: a frame stopped arriving for " +
                             std::to_string(stallLimit.count()) + " ms");
                return -1;
            }
            if (ready < 0) return ready;
        }
        const int got = winsock::recv(s, buffer, length);
        begun = begun || got > 0;
        return got;
    };
}

bool readPayload(const ByteSource& source, const FrameHeader& header, std::string& payload) {
    // The payload must come in empty, because bytes it already holds count towards header.length.
    // A 150000-byte payload arrives as 65536, 65536 and 18928 bytes.
    while (payload.size() < header.length) {
        const size_t at = payload.size();
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kPayloadChunk, header.length - at));
        payload.resize(at + chunk);
        if (!receiveExact(source, payload.data() + at, chunk)) return false;
        // Passing the chunk's offset keeps the four-byte mask in step across chunks.
        if (header.masked) unmaskPayload(payload.data() + at, chunk, header.mask, at);
    }
    return true;
}
}  // namespace

size_t frameHeaderSize(uint8_t secondByte) {
    const uint8_t shortLength = secondByte & 0x7F;
    // The 7-bit length is itself the size up to 125; 126 and 127 announce a 2-byte or 8-byte
    // length. For 0xFE, masked with 126, the header is 2 + 2 + 4 = 8 bytes.
    const size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    return 2 + lengthBytes + ((secondByte & 0x80) != 0 ? 4 : 0);
}

// Needs as many readable bytes as frameHeaderSize gives for the second byte; nothing is checked
// here.
FrameHeader decodeFrameHeader(const uint8_t* bytes) {
    FrameHeader header;
    header.fin = (bytes[0] & 0x80) != 0;
    header.opcode = bytes[0] & 0x0F;
    header.masked = (bytes[1] & 0x80) != 0;
    const uint8_t shortLength = bytes[1] & 0x7F;
    size_t at = 2;
    if (shortLength == 126) {
        header.length = bigEndian(bytes + at, 2);
        at += 2;
    } else if (shortLength == 127) {
        header.length = bigEndian(bytes + at, 8);
        at += 8;
    } else {
        header.length = shortLength;
    }
    if (header.masked) std::copy(bytes + at, bytes + at + 4, header.mask.begin());
    return header;
}

// An empty result means the frame is accepted. The general limit comes first and holds for every
// opcode; opcodes below kOpClose then pass, and the rest must also be short and unfragmented.
std::string frameRefusal(const FrameHeader& header) {
    if (header.length > kMaxFramePayload)
        return "a message of " + std::to_string(header.length) + " bytes is over the " +
               std::to_string(kMaxFramePayload) + "-byte limit";
    if (header.opcode < kOpClose) return {};
    if (header.length > kMaxControlPayload)
        return "a control frame of " + std::to_string(header.length) + " bytes is over the " +
               std::to_string(kMaxControlPayload) + "-byte limit";
    if (!header.fin) return "a control frame (opcode " + std::to_string(header.opcode) + ") came in fragments";
    return {};
}

void unmaskPayload(char* bytes, size_t count, const std::array<uint8_t, 4>& mask, uint64_t offset) {
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[(offset + i) & 3]);
}

int readFrame(const ByteSource& source, std::string& payload) {
    uint8_t bytes[kMaxFrameHeader];
    // The second byte tells how long the header is, so only two bytes can be asked for at first;
    // asking for more could block on a short frame.
    if (!receiveExact(source, reinterpret_cast<char*>(bytes), 2)) return -1;
    const size_t size = frameHeaderSize(bytes[1]);
    if (!receiveExact(source, reinterpret_cast<char*>(bytes) + 2, size - 2)) return -1;
    const FrameHeader header = decodeFrameHeader(bytes);
    const std::string refusal = frameRefusal(header);
    if (!refusal.empty()) {
        printOutLine("[wire] dropped a client: " + refusal);
        return -1;
    }
    if (!readPayload(source, header, payload)) {
        // A part-read payload is dropped so that the caller can't take it for a message.
        payload.clear();
        return -1;
    }
    // Opcode 0 is a valid result, so callers must test for a negative value to find failure.
    return header.opcode;
}

int wsRecv(SOCKET s, std::string& payload, std::chrono::milliseconds stallLimit) {
    return readFrame(frameSource(s, stallLimit), payload);
}

// Reads with no stall limit, so it can block for as long as the peer is silent. A count below 1
// succeeds at once.
bool recvAll(SOCKET s, char* buffer, int32_t count) {
    return count < 1 || receiveExact(socketSource(s), buffer, static_cast<size_t>(count));
}

bool writeFrame(SOCKET s, int opcode, const std::string& payload) {
    const uint64_t length = payload.size();
    std::vector<char> frame;
    // Ten bytes is the longest header written here: two plus an 8-byte length, with no mask.
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    if (length < 126) {
        frame.push_back(static_cast<char>(length));
    } else if (length <= 65535) {
        // Lengths from 126 to 65535 go high byte first: 300 is sent as 1, then 44.
        frame.push_back(126);
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());

    size_t sent = 0;
    while (sent < frame.size()) {
        const size_t chunk = frame.size() - sent;
        const int n = winsock::send(s, frame.data() + sent, chunk > 0x40000000 ? 0x40000000 : static_cast<int>(chunk));
        if (n < 1) {
            // Once part of a frame is out, the peer would take the next frame's bytes for the rest
            // of it, so sending is closed. If nothing went out, the stream still stands at a frame
            // boundary and is left open.
            if (sent > 0) winsock::shutdown(s, SD_SEND);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}
