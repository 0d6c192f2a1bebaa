/*
 * Drives one TCP socket by hand, so a test decides which bytes go out and how long it waits.
 * connect() or open() comes first; then sendRaw() carries everything out, and frames come in
 * through readAnyFrame() on top of readExact(). The readers are layered: readReply() filters
 * readText(), which filters readFrame(). readType() goes round those filters and parks the text
 * messages it passes in passedOver, which readFrame() uses up before it reads the socket.
 */
#include "tests/support/ws_test_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {
using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time-out as waiting for ever. A deadline already
// past gives 0, with which poll() still reports bytes that have arrived.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The "type" member of a JSON object text; empty for anything else.
std::string messageType(const std::string& text) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return {};
    const auto type = message.find("type");
    return type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
}
}  // namespace

std::string encodeClientFrame(int opcode, const std::string& payload, bool masked) {
    static constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string frame;
    frame += static_cast<char>(0x80 | (opcode & 0x0F));
    const uint64_t length = payload.size();
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    // The length byte itself holds up to 125; 126 and 127 announce two or eight length bytes, high
    // byte first. A payload of 300 bytes gives 126, 0x01, 0x2C.
    if (length < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(length));
    } else if (length <= 65535) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
    }
    if (!masked) return frame + payload;
    frame.append(reinterpret_cast<const char*>(kMask), 4);
    const size_t start = frame.size();
    frame += payload;
    // The key repeats every four bytes counted from the payload's start, not the frame's: payload
    // byte 5 is combined with kMask[1].
    for (size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ kMask[i & 3]);
    return frame;
}

WsTestClient::~WsTestClient() { close(); }

// The -1 lets connect() and the destructor call this again without closing a descriptor number
// that may since have been reused.
void WsTestClient::close() {
    if (socketFd >= 0) ::close(socketFd);
    socketFd = -1;
}

bool WsTestClient::connect(uint16_t port, const std::string& host, int waitMs) {
    close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
    for (;;) {
        // Each attempt takes a fresh socket, since one whose connect failed cannot be relied on
        // for another. The deadline is checked afterwards, so even waitMs 0 gives one try.
        socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socketFd < 0) return false;
        if (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        close();
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string WsTestClient::handshake(const std::string& extraHeaders, const std::string& key) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9001\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                                key + "\r\n" + extraHeaders + "\r\n";
    if (!sendRaw(request)) return "";
    std::string head;
    char byte = 0;
    // Read a byte at a time so that nothing after the blank line is taken: a frame sent right
    // behind the answer stays in the socket for readAnyFrame(). The 3 seconds apply to each byte.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!readExact(&byte, 1, 3000)) break;
        head += byte;
    }
    return head;
}

bool WsTestClient::open(uint16_t port, const std::string& origin) {
    if (!connect(port)) return false;
    const std::string head = handshake(origin.empty() ? "" : "Origin: " + origin + "\r\n");
    return head.rfind("HTTP/1.1 101 ", 0) == 0;
}

bool WsTestClient::sendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes. Without MSG_NOSIGNAL, writing to a closed
        // connection would raise SIGPIPE and end the test program.
        const ssize_t n = ::send(socketFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool WsTestClient::sendFrame(int opcode, const std::string& payload, bool masked) {
    return sendRaw(encodeClientFrame(opcode, payload, masked));
}

// One deadline covers all the bytes, however many pieces they come in. On false, bytes already
// received are not put back.
bool WsTestClient::readExact(char* buffer, size_t count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < count) {
        pollfd p{socketFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(socketFd, buffer + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool WsTestClient::readAnyFrame(WsFrame& frame, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char header[2];
    if (!readExact(reinterpret_cast<char*>(header), 2, timeoutMs)) return false;
    uint64_t length = header[1] & 0x7F;
    int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra) {
        unsigned char bytes[8];
        if (!readExact(reinterpret_cast<char*>(bytes), static_cast<size_t>(extra), remainingMs(deadline))) return false;
        length = 0;
        for (int i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
    }
    frame.opcode = header[0] & 0x0F;
    frame.payload.assign(static_cast<size_t>(length), '\0');
    // Once its length is known, the payload gets a further second, so a frame that starts near the
    // deadline can still be completed; the call may outlast timeoutMs.
    return length == 0 || readExact(frame.payload.data(), frame.payload.size(), remainingMs(deadline) + 1000);
}

bool WsTestClient::readFrame(WsFrame& frame, int timeoutMs) {
    while (!passedOver.empty()) {
        // readType() parks text messages only, so the opcode must be 1. An unasked type is dropped
        // here for good; a later readType() will not find it.
        frame.opcode = 1;
        frame.payload = std::move(passedOver.front());
        passedOver.pop_front();
        if (!unasked.count(messageType(frame.payload))) return true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readAnyFrame(frame, remainingMs(deadline))) {
        if (frame.opcode != 1 || !unasked.count(messageType(frame.payload))) return true;
    }
    return false;
}

std::string WsTestClient::readText(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    WsFrame frame;
    while (readFrame(frame, remainingMs(deadline))) {
        if (frame.opcode == 1) return frame.payload;
    }
    return "";
}

std::string WsTestClient::readType(const std::string& type, int timeoutMs) {
    for (auto it = passedOver.begin(); it != passedOver.end(); ++it) {
        if (messageType(*it) != type) continue;
        std::string found = std::move(*it);
        passedOver.erase(it);
        return found;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    WsFrame frame;
    // readAnyFrame() and not readFrame(), because unasked types must be matched or parked too, not
    // dropped.
    while (readAnyFrame(frame, remainingMs(deadline))) {
        if (frame.opcode != 1) continue;
        if (messageType(frame.payload) == type) return frame.payload;
        passedOver.push_back(std::move(frame.payload));
    }
    return "";
}

std::string WsTestClient::readReply(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string text = readText(remainingMs(deadline));
        // Compares the raw text, so the type must be the first member, written without spaces. The
        // empty text of a failed readText() matches none of these and so ends the loop.
        const bool periodic = text.rfind(R"({"type":"levels",)", 0) == 0 ||
                              text.rfind(R"({"type":"output_momentary",)", 0) == 0 ||
                              text.rfind(R"({"type":"output_stats",)", 0) == 0;
        if (!periodic) return text;
    }
}

bool WsTestClient::waitClosed(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        pollfd p{socketFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(socketFd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // An orderly end (0) and a receive error such as a reset both count as closed.
        if (n <= 0) return true;
    }
}
