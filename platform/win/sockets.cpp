/*
 * Maps Winsock-shaped calls onto Linux sockets, a SOCKET being a file descriptor widened to an
 * unsigned integer. fail() saves errno for WSAGetLastError and returns SOCKET_ERROR. The saved
 * number is kept per thread and a success does not reset it, so it is meaningful only right after
 * a failed call on the same thread. A server goes through tcpSocket, bindLoopback, listen and
 * accept, then uses send and recv on the accepted socket.
 */
#include "platform/win/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
thread_local int lastSocketError = 0;

// INVALID_SOCKET narrows to -1, a number no open descriptor has.
int fdOf(SOCKET s) { return static_cast<int>(s); }

int fail() {
    lastSocketError = errno;
    return SOCKET_ERROR;
}
}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (data) *data = WSADATA{versionRequested, MAKEWORD(2, 2)};
    return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return lastSocketError; }

int closesocket(SOCKET s) {
    if (s == INVALID_SOCKET) return fail();
    // A failed close still releases the descriptor on Linux; never retry it.
    return ::close(fdOf(s)) == 0 ? 0 : fail();
}

namespace winsock {

SOCKET tcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        fail();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int setReuseAddress(SOCKET s, BOOL on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0 ? 0 : fail();
}

int setSendTimeout(SOCKET s, DWORD milliseconds) {
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 us. Linux takes zero in both fields as no time-out at all.
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(fdOf(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : fail();
}

int setNoDelay(SOCKET s, BOOL on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(fdOf(s), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : fail();
}

int bindLoopback(SOCKET s, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fdOf(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : fail();
}

int listen(SOCKET s, int backlog) { return ::listen(fdOf(s), backlog) == 0 ? 0 : fail(); }

SOCKET accept(SOCKET s) {
    for (;;) {
        // An accepted descriptor does not inherit close-on-exec from the listener, so it is asked
        // for in the same call.
        const int fd = ::accept4(fdOf(s), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return static_cast<SOCKET>(fd);
        if (errno == EINTR) continue;
        fail();
        return INVALID_SOCKET;
    }
}

uint16_t peerPort(SOCKET s) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(fdOf(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fail();
        return 0;
    }
    return address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

int send(SOCKET s, const char* data, int length) {
    for (;;) {
        // The kernel may take fewer bytes than length, for instance when the time-out strikes
        // midway; the caller has to send the rest.
        const ssize_t sent = ::send(fdOf(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno == EINTR) continue;
        return fail();
    }
}

int recv(SOCKET s, char* data, int length) {
    for (;;) {
        const ssize_t got = ::recv(fdOf(s), data, static_cast<size_t>(length), 0);
        if (got >= 0) return static_cast<int>(got);
        if (errno == EINTR) continue;
        return fail();
    }
}

int shutdown(SOCKET s, int how) {
    const int linuxHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fdOf(s), linuxHow) == 0 ? 0 : fail();
}

int waitReadable(SOCKET s, DWORD milliseconds) {
    for (;;) {
        pollfd entry{fdOf(s), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(milliseconds));
        if (ready >= 0) return ready;
        if (errno == EINTR) continue;
        return fail();
    }
}

bool connectionEnded(SOCKET s) {
    // POLLRDHUP has to be requested; the other three flags are reported unasked. POLLIN is left
    // out, so unread data alone does not count as an end.
    pollfd entry{fdOf(s), POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) < 0) return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace winsock
