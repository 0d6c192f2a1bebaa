#pragma once
// One upgraded connection and its outbox. Any thread may queue frames; the
// client's own sender thread writes them to the socket, so no request handler
// and no other client ever waits for a slow one. A client that stops reading
// is retired, never waited for; only the session's own replies wait, briefly,
// for a flush to make room.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/engine_server.h"

struct OutFrame {
    uint8_t opcode;  // 1 text, 10 pong
    std::string payload;
    uint64_t seq;
};

inline constexpr size_t kOutboxLimit = 256;
// How long the session's own reply waits for room in a full outbox: as long as
// a wait for delivery, which covers a flush held up by one blocked write.
inline constexpr std::chrono::milliseconds kOwnReplyRoomWait{2100};

struct EngineServer::ClientConn {
    explicit ClientConn(SOCKET s) : socket(s) {}

    // Queues a frame and returns its sequence number, also when the frame was
    // dropped; the caller's payload is taken over. Never touches the socket.
    static uint64_t enqueue(EngineServer& server, ClientConn& client, uint8_t opcode, std::string& payload);
    // Writes one frame at once; false (and the client closed) when that fails.
    static bool writeNow(EngineServer& server, ClientConn& client, uint8_t opcode, const std::string& payload);

    const SOCKET socket;  // closed by the session when it ends, never here
    // The thread that reads this client's requests; set before registration.
    std::thread::id sessionThread;

    std::mutex writeMutex;  // serialises frame writes and guards `closed`
    bool closed = false;
    // Held from taking the outbox until its frames are written, so that two
    // flushes of this client (its sender's and stop's last one) keep queue order.
    std::mutex flushMutex;

    std::mutex outboxMutex;  // guards the outbox, both sequences and `retired`
    std::condition_variable sentCond;
    std::vector<OutFrame> outbox;
    // How many frames of the outbox are the session's own replies. While any
    // are, a full outbox is the session's burst, which its own wait for room
    // judges: another thread's frame then joins it instead of retiring a
    // client that may well be reading.
    size_t ownQueued = 0;
    uint64_t queuedSeq = 0;
    uint64_t sentSeq = 0;
    bool retired = false;
    // The sender thread's wake-up: raised by every queued frame and by the
    // retirement, lowered when the sender takes the outbox.
    std::condition_variable sendWake;
    bool sendDue = false;
    bool hasSender = false;
    bool senderStopping = false;

    std::atomic<bool> telemetryWatch{false};
};
