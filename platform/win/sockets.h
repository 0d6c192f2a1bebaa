#pragma once
// Winsock-shaped TCP sockets for the engine's loopback server. Every socket is
// close-on-exec (children never inherit the listening port), no send raises
// SIGPIPE, and calls interrupted by a signal are retried.
#include "platform/win/types.h"

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

// How `winsock::shutdown` ends a connection.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};
constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
// The error number of this thread's last failed socket call (the Linux errno).
int WSAGetLastError();
int closesocket(SOCKET s);

// The calls whose names the C library uses as well.
namespace winsock {
// An IPv4 stream socket.
SOCKET tcpSocket();
int setReuseAddress(SOCKET s, BOOL on);
int setSendTimeout(SOCKET s, DWORD milliseconds);
// Sends each write at once instead of holding a small one back until the peer
// acknowledges what went before (which a peer may delay by tens of milliseconds).
int setNoDelay(SOCKET s, BOOL on);
// Binds to 127.0.0.1 only.
int bindLoopback(SOCKET s, uint16_t port);
int listen(SOCKET s, int backlog);
// No peer address is wanted.
SOCKET accept(SOCKET s);
// The port the peer sends from, as its own side sees it; 0 when the socket
// has no IPv4 peer.
uint16_t peerPort(SOCKET s);
// Bytes sent, or SOCKET_ERROR (a send blocked past the send time-out fails).
int send(SOCKET s, const char* data, int length);
// Bytes received, 0 when the peer closed or the socket was shut down, or SOCKET_ERROR.
int recv(SOCKET s, char* data, int length);
// Also wakes a thread blocked in accept or recv on the socket.
int shutdown(SOCKET s, int how);
// Waits until a recv would not block (data, the peer's end, or an error): 1,
// or 0 when the time ran out first, or SOCKET_ERROR.
int waitReadable(SOCKET s, DWORD milliseconds);
// True when the connection can carry nothing more: the peer closed or reset
// it, or this side shut its receiving direction down. Never blocks.
bool connectionEnded(SOCKET s);
}  // namespace winsock
