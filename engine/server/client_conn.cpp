#include "engine/server/client_conn.h"

#include <algorithm>
#include <utility>

#include "engine/base/console_line.h"
#include "engine/server/ws_frames.h"

namespace {
using Clock = std::chrono::steady_clock;

// A burst of replies to a client that reads (many requests in one frame's
// worth of time) must not look like a client that stopped: the session's
// own reply waits for its sender's flush to empty the outbox. A client that
// truly stopped reading holds that flush for one send time-out, after which
// it is closed and the outbox empties all the same.
void waitForRoom(EngineServer& server, EngineServer::ClientConn& client, std::unique_lock<std::mutex>& lock) {
    if (std::this_thread::get_id() != client.sessionThread) return;
    const auto deadline = Clock::now() + kOwnReplyRoomWait;
    while (!client.retired && client.outbox.size() >= kOutboxLimit && server.running.load()) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        client.sentCond.wait_for(lock, std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
    }
}
}  // namespace

uint64_t EngineServer::ClientConn::enqueue(EngineServer& server, ClientConn& client, uint8_t opcode,
                                           std::string& payload) {
    uint64_t seq = 0;
    bool retiredNow = false;
    {
        const bool own = std::this_thread::get_id() == client.sessionThread;
        std::unique_lock<std::mutex> lock(client.outboxMutex);
        waitForRoom(server, client, lock);
        seq = ++client.queuedSeq;
        if (!client.retired) {
            if (client.outbox.size() >= kOutboxLimit && (own || client.ownQueued == 0)) {
                client.retired = true;
                retiredNow = true;
            } else {
                client.outbox.push_back(OutFrame{opcode, std::move(payload), seq});
                client.ownQueued += own ? 1 : 0;
            }
            client.sendDue = true;
        }
    }
    payload.clear();
    client.sendWake.notify_one();
    if (retiredNow) {
        printOutLine("[vocari-engine] client retired: its outbox reached " + std::to_string(kOutboxLimit) +
                     " frames (it stopped reading) -- a client that reconnects is sent everything again");
    }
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
    // A client retired by its outbox while this write was blocked has had its line.
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        if (client.retired) return false;
    }
    printOutLine(
        "[vocari-engine] client retired: a write to it failed (it closed, or stopped reading) -- a client that "
        "reconnects is sent everything again");
    return false;
}
