#include "engine/server/ws_frames.h"

#include <vector>

#include "engine/server/console_line.h"

namespace {
uint64_t bigEndian(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}
}  // namespace

bool recvAll(SOCKET s, char* buffer, int32_t count) {
    int32_t got = 0;
    while (got < count) {
        const int n = winsock::recv(s, buffer + got, count - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

int wsRecv(SOCKET s, std::string& payload) {
    uint8_t header[2];
    if (!recvAll(s, reinterpret_cast<char*>(header), 2)) return -1;
    const int opcode = header[0] & 0x0F;
    const bool masked = (header[1] & 0x80) != 0;
    uint64_t length = header[1] & 0x7F;
    if (length == 126) {
        uint8_t extended[2];
        if (!recvAll(s, reinterpret_cast<char*>(extended), 2)) return -1;
        length = bigEndian(extended, 2);
    } else if (length == 127) {
        uint8_t extended[8];
        if (!recvAll(s, reinterpret_cast<char*>(extended), 8)) return -1;
        length = bigEndian(extended, 8);
    }
    uint8_t mask[4] = {};
    if (masked && !recvAll(s, reinterpret_cast<char*>(mask), 4)) return -1;
    if (length == 0) return opcode;
    if (length > kMaxFramePayload) {
        printOutLine("[wire] dropped a client: a message of " + std::to_string(length) + " bytes is over the " +
                     std::to_string(kMaxFramePayload) + "-byte limit");
        return -1;
    }
    payload.resize(static_cast<size_t>(length));
    if (!recvAll(s, payload.data(), static_cast<int32_t>(length))) {
        payload.clear();
        return -1;
    }
    if (masked) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    }
    return opcode;
}

bool writeFrame(SOCKET s, int opcode, const std::string& payload) {
    const uint64_t length = payload.size();
    std::vector<char> frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    if (length < 126) {
        frame.push_back(static_cast<char>(length));
    } else if (length <= 65535) {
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
            if (sent > 0) winsock::shutdown(s, SD_SEND);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}
