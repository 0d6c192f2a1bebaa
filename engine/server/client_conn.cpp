#include "engine/server/client_conn.h"

#include <utility>

#include "engine/server/console_line.h"
#include "engine/server/ws_frames.h"

uint64_t EngineServer::ClientConn::enqueue(EngineServer&, ClientConn& client, uint8_t opcode, std::string& payload) {
    uint64_t seq = 0;
    bool retiredNow = false;
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        seq = ++client.queuedSeq;
        if (!client.retired) {
            if (client.outbox.size() >= kOutboxLimit) {
                client.retired = true;
                retiredNow = true;
            } else {
                client.outbox.push_back(OutFrame{opcode, std::move(payload), seq});
            }
        }
    }
    payload.clear();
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
    printOutLine(
        "[vocari-engine] client retired: a write to it failed (it closed, or stopped reading) -- a client that "
        "reconnects is sent everything again");
    return false;
}
