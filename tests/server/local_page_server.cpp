/*
 * Serves one page over loopback HTTP and collects one result, using a background thread that
 * answers connections one at a time. The constructor starts the thread only once the socket
 * listens. A result request or giveUp() fills the same slot under the mutex, the first one wins,
 * and either wakes waitForResult().
 */
#include "tests/server/local_page_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// "%41" becomes "A" and "+" a space; a "%" with fewer than two characters after it is kept.
std::string urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error instead of a signal that would end the process.
void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}
}  // namespace

LocalPageServer::LocalPageServer(uint16_t port, std::string pageText) : page(std::move(pageText)) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd, 8) != 0) {
        ::close(listenFd);
        // With -1, listening() is false and the destructor has nothing to close or join.
        listenFd = -1;
        return;
    }
    thread = std::thread(&LocalPageServer::serve, this);
}

LocalPageServer::~LocalPageServer() {
    // The thread is joined before the socket is closed, as it polls that descriptor.
    stopping = true;
    if (thread.joinable()) thread.join();
    if (listenFd >= 0) ::close(listenFd);
}

std::string LocalPageServer::waitForResult(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a result that came before the wait, and wakeups without one.
    reported.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hasResult; });
    return result;
}

void LocalPageServer::giveUp(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (hasResult) return;
        result = why;
        hasResult = true;
    }
    reported.notify_all();
}

void LocalPageServer::serve() {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        // The 50 ms limit is how often an idle thread looks at stopping.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
    }
}

void LocalPageServer::answer(int fd) {
    std::string request;
    char buffer[4096];
    // The request may arrive in pieces, so read on until the blank line that ends the headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
    }
    // "GET /result?ok HTTP/1.1" gives "/result?ok".
    const size_t pathStart = request.find(' ') + 1;
    const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
    if (path == "/page.html") {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\n\r\n" + page);
        return;
    }
    if (path.rfind("/result?", 0) == 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // 8 is the length of "/result?". Later results are dropped but still get their 204.
            if (!hasResult) result = urlDecode(path.substr(8));
            hasResult = true;
        }
        reported.notify_all();
        sendAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        return;
    }
    sendAll(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}
