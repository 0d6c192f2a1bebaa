#include "engine/server/client_conn.h"

#include <utility>

#include "engine/base/console_line.h"
#include "engine/server/ws_frames.h"
#include "platform/win/clock.h"

namespace {
thread_local bool queuingIsPaced = false;

constexpr int64_t kNotReadingTicks = kNotReadingAfter.count() * (kQpcFrequency / 1000);

bool outboxFull(const EngineServer::ClientConn& client) {
    return client.outbox.size() >= kOutboxLimit || client.outboxBytes >= kOutboxByteLimit;
}

// Under outboxMutex. An outbox empties whenever its sender takes it, so an
// old frame in it means the sender has been stuck writing the frames before.
bool stoppedReading(const EngineServer::ClientConn& client) {
    return !client.outbox.empty() && qpcNow() - client.oldestQueuedQpc >= kNotReadingTicks;
}

// A paced thread waits, without a deadline of its own, until the sender takes
// the outbox or the client is found not to read; the client's age decides,
// so this wait stands still exactly when the clock does.
void waitForRoom(EngineServer& server, EngineServer::ClientConn& client, std::unique_lock<std::mutex>& lock) {
    while (!client.retired && outboxFull(client) && !stoppedReading(client) && server.running.load())
        client.sentCond.wait_for(lock, std::chrono::milliseconds(10));
}

std::string notReadingLine(const EngineServer::ClientConn& client) {
    return "[vocari-engine] client retired: the client from port " + std::to_string(client.peerPort) +
           " took nothing from its outbox for " + std::to_string(kNotReadingAfter.count()) + " ms while " +
           std::to_string(client.outbox.size()) + " frames of " + std::to_string(client.outboxBytes) +
           " bytes waited (it stopped reading) -- a client that reconnects is sent everything again";
}
}  // namespace

PacedQueuing::PacedQueuing() { queuingIsPaced = true; }
PacedQueuing::~PacedQueuing() { queuingIsPaced = false; }

uint64_t EngineServer::ClientConn::enqueue(EngineServer& server, ClientConn& client, uint8_t opcode,
                                           std::string& payload) {
    uint64_t seq = 0;
    std::string retiredLine;
    {
        std::unique_lock<std::mutex> lock(client.outboxMutex);
        if (queuingIsPaced) waitForRoom(server, client, lock);
        // Numbered after the wait, so that the outbox stays in sequence order.
        seq = ++client.queuedSeq;
        if (!client.retired && outboxFull(client) && stoppedReading(client)) {
            client.retired = true;
            retiredLine = notReadingLine(client);
            client.sendDue = true;
            // Ends the sender's stuck write at once, so that what it holds is
            // dropped now rather than after its send time-out.
            if (!client.socketLeaving) winsock::shutdown(client.socket, SD_BOTH);
        }
        // A thread that may not wait adds to a full outbox of a client that
        // reads: its own pace bounds what it adds before the client either
        // takes it or is found not to read.
        if (!client.retired) {
            if (client.outbox.empty()) client.oldestQueuedQpc = qpcNow();
            client.outboxBytes += payload.size();
            client.outbox.push_back(OutFrame{opcode, std::move(payload), seq});
            client.sendDue = true;
        }
    }
    payload.clear();
    client.sendWake.notify_one();
    if (!retiredLine.empty()) printOutLine(retiredLine);
    return seq;
}

bool EngineServer::ClientConn::writeNow(EngineServer&, ClientConn& client, uint8_t opcode, const std::string& payload) {
    {
        std::lock_guard<std::mutex> lock(client.writeMutex);
        if (client.closed) return false;
        if (writeFrame(client.socket, opcode, payload)) return true;
        client.closed = true;
        // The client's own read then fails, so its session ends and removes it.
        winsock::shutdown(client.socket, SD_BOTH);
    }
    // Nothing more is queued for it; one retired by its outbox while this
    // write was blocked has had its line.
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        const bool hadLine = client.retired;
        client.retired = true;
        if (hadLine) return false;
    }
    printOutLine(
        "[vocari-engine] client retired: a write to it failed (it closed, or stopped reading) -- a client that "
        "reconnects is sent everything again");
    return false;
}
