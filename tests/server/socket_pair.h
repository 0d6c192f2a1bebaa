#pragma once
// A connected pair of stream sockets for driving the server's socket code
// without a network: the server's end as a SOCKET, the peer's as a descriptor.
#include <string>

#include "platform/win/sockets.h"

struct SocketPair {
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    SOCKET server = INVALID_SOCKET;
    int peer = -1;

    void writePeer(const std::string& bytes) const;
    // Everything the peer can read within the time, up to end of stream.
    std::string readPeer(int timeoutMs = 200) const;
    // Exactly `count` bytes, or fewer when the time runs out first.
    std::string readPeerExact(size_t count, int timeoutMs = 3000) const;
    void closePeer();
};
