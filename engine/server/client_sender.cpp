#include "engine/server/client_sender.h"

#include <mutex>

#include "engine/base/heap_return.h"
#include "engine/server/client_conn.h"
#include "platform/win/thread_start.h"

namespace {
constexpr size_t kGiveBackFrom = 256 * 1024;
}  // namespace

ClientSender::ClientSender(EngineServer& server, EngineServer::ClientConn& client) : server(server), client(client) {
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        client.hasSender = true;
    }
    try {
        thread = startThread(&ClientSender::run, this);
    } catch (...) {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        client.hasSender = false;
        throw;
    }
}

ClientSender::~ClientSender() {
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        client.senderStopping = true;
    }
    client.sendWake.notify_one();
    thread.join();
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        dropped = client.droppedBytes;
    }
    // Frames dropped for a client that stopped reading were copied by the
    // threads that queued them, among blocks those threads keep: freed, they
    // would still count as the engine's memory. A few frames left behind by
    // a client that just closed are not worth the arenas' locks.
    if (dropped >= kGiveBackFrom) returnFreeHeapToSystem();
}

void ClientSender::run() {
    std::unique_lock<std::mutex> lock(client.outboxMutex);
    for (;;) {
        client.sendWake.wait(lock, [this] { return client.sendDue || client.senderStopping; });
        const bool stopping = client.senderStopping;
        lock.unlock();
        // A last flush after the stop finishes the sequence numbers of what
        // was still queued, so no wait for delivery outlasts the client.
        server.flushClient(client);
        if (stopping) return;
        lock.lock();
    }
}
