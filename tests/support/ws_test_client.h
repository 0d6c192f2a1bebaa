#pragma once
// A WebSocket client for tests of the engine on 127.0.0.1: handshake (with an
// Origin if wanted), masked frames out, server frames in with a time-out, and
// raw bytes so a test can misbehave on purpose (stop reading, stop mid-handshake).
#include <cstdint>
#include <deque>
#include <set>
#include <string>

struct WsFrame {
    int opcode = -1;
    std::string payload;
};

// A client frame: FIN set, the shortest length form, masked with a fixed key
// unless `masked` is false.
std::string encodeClientFrame(int opcode, const std::string& payload, bool masked = true);

class WsTestClient {
public:
    WsTestClient() = default;
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // TCP connect to host:port, retrying for up to `waitMs` while nobody listens.
    bool connect(uint16_t port = 9001, const std::string& host = "127.0.0.1", int waitMs = 2000);
    // Sends an upgrade request with the given key and extra header lines (each
    // ending in CR LF) and returns the response head up to its blank line, or
    // what arrived before the server closed.
    std::string handshake(const std::string& extraHeaders = "", const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==");
    // connect + handshake; true when answered 101.
    bool open(uint16_t port = 9001, const std::string& origin = "");

    bool sendRaw(const std::string& bytes);
    bool sendFrame(int opcode, const std::string& payload, bool masked = true);
    bool sendText(const std::string& text) { return sendFrame(1, text); }

    // The engine sends its app list on connect and again whenever the
    // machine's applications change, unasked. Every reader below passes over
    // text messages of the types in this set; a test that wants them takes
    // the type out with hear(), or reads one with readType().
    void hear(const std::string& type) { unasked.erase(type); }

    // One server frame, passing over unasked messages; false on time-out or
    // when the connection ended.
    bool readFrame(WsFrame& frame, int timeoutMs = 3000);
    // The next text frame's payload, skipping other frames and unasked
    // messages; empty on failure.
    std::string readText(int timeoutMs = 3000);
    // The next text message whose "type" is `type`; the text messages it
    // passes over are kept, in order, for the readers above (unasked ones
    // too, for a later readType). Empty on failure.
    std::string readType(const std::string& type, int timeoutMs = 3000);
    // The next text message that is not one of the level thread's periodic
    // meter messages (levels, output_momentary, output_stats).
    std::string readReply(int timeoutMs = 3000);
    // True when the server ends the connection within the time (pending frames are discarded).
    bool waitClosed(int timeoutMs = 3000);

    void close();
    int fd() const { return socketFd; }

private:
    bool readAnyFrame(WsFrame& frame, int timeoutMs);
    bool readExact(char* buffer, size_t count, int timeoutMs);
    int socketFd = -1;
    std::set<std::string> unasked{"apps_list", "apps_changed"};
    std::deque<std::string> passedOver;  // text messages readType went past
};
