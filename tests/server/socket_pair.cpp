/*
 * Gives a test both ends of a connected local stream socket, so it can hand one to server code and
 * play the client on the other. The constructor opens the pair or throws, and the destructor
 * closes both ends. Writes loop until the whole text is sent, while reads poll first and return
 * what has arrived on a timeout, end of stream or error.
 */
#include "tests/server/socket_pair.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

SocketPair::SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    server = static_cast<SOCKET>(fds[0]);
    peer = fds[1];
}

SocketPair::~SocketPair() {
    closesocket(server);
    closePeer();
}

void SocketPair::closePeer() {
    if (peer >= 0) ::close(peer);
    // The -1 turns a second call into a no-op, so a test may hang up early and the destructor will
    // not close a descriptor number reused since.
    peer = -1;
}

void SocketPair::writePeer(const std::string& bytes) const {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("peer write failed");
        sent += static_cast<size_t>(n);
    }
}

std::string SocketPair::readPeer(int timeoutMs) const {
    std::string got;
    char buffer[65536];
    for (;;) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return got;
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

std::string SocketPair::readPeerExact(size_t count, int timeoutMs) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    std::string buffer(65536, '\0');
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{peer, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        // Capped at what is still owed, so bytes past `count` stay in the socket for the next
        // read: with 65536 of 70000 received, at most 4464 are asked for.
        const size_t want = std::min(buffer.size(), count - got.size());
        const ssize_t n = ::recv(peer, buffer.data(), want, 0);
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    return got;
}
