// Queuing to clients, flushing their outboxes, and waiting for delivery.
#include <algorithm>
#include <chrono>

#include "engine/server/client_conn.h"
#include "engine/base/console_line.h"
#include "platform/win/clock.h"

namespace {
// How much longer than the not-reading time a wait for a sent frame holds
// out: by then the frame has left, or the write stuck on a client that does
// not read has failed on its own, so the wait ends on that outcome rather
// than on its deadline.
constexpr std::chrono::milliseconds kSentWaitMargin{100};
// Deadlines are kept on the performance counter, so that a test can hold them still.
constexpr int64_t kTicksPerMs = kQpcFrequency / 1000;

EngineServer::ClientList copyClients(EngineServer& server) {
    std::lock_guard<std::mutex> lock(server.clientsMutex);
    return server.clients;
}
}  // namespace

void EngineServer::broadcast(const std::string& text) {
    for (const auto& client : copyClients(*this)) {
        std::string copy = text;
        ClientConn::enqueue(*this, *client, 1, copy);
    }
}

void EngineServer::send(ClientConn& client, std::string& text) { ClientConn::enqueue(*this, client, 1, text); }

void sendMeter(EngineServer& server, EngineServer::ClientConn& client, MeterFrame meter, std::string text) {
    EngineServer::ClientConn::enqueue(server, client, 1, text, meter);
}

void EngineServer::broadcastDeviceList(std::string text) {
    ClientList copy;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        devicesText = text;
        ++devicesGeneration;
        copy = clients;
    }
    for (const auto& client : copy) {
        std::string frame = text;
        ClientConn::enqueue(*this, *client, 1, frame);
    }
    printOutLine("[vocari-engine] device list broadcast to " + std::to_string(copy.size()) + " client(s)");
}

void EngineServer::flushOutboxes(const ClientList& copy) {
    for (const auto& client : copy) flushClient(*client);
}

namespace {
size_t payloadBytes(std::vector<OutFrame>::const_iterator from, std::vector<OutFrame>::const_iterator to) {
    size_t bytes = 0;
    for (; from != to; ++from) bytes += from->payload.size();
    return bytes;
}
}  // namespace

void EngineServer::flushClient(ClientConn& client) {
    std::lock_guard<std::mutex> flushLock(client.flushMutex);
    std::vector<OutFrame> taken;
    bool retired = false;
    uint64_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        taken.swap(client.outbox);
        client.outboxBytes = 0;
        client.sendDue = false;
        retired = client.retired;
        queued = client.queuedSeq;
    }
    // Sessions paced by the full outbox may go on queuing.
    if (!taken.empty()) client.sentCond.notify_all();
    // Every frame numbered by the take is in it or gone before: written,
    // replaced by a newer meter reading, or a reading dropped for want of room.
    const uint64_t finished = queued;
    size_t dropped = 0;
    if (retired) {
        std::lock_guard<std::mutex> lock(client.writeMutex);
        if (!client.closed) {
            client.closed = true;
            winsock::shutdown(client.socket, SD_BOTH);
        }
        dropped = payloadBytes(taken.begin(), taken.end());
    } else if (taken.empty()) {
        return;
    } else {
        for (auto frame = taken.begin(); frame != taken.end(); ++frame) {
            if (ClientConn::writeNow(*this, client, frame->opcode, frame->payload)) continue;
            dropped = payloadBytes(frame, taken.end());
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        if (finished > client.sentSeq) client.sentSeq = finished;
        client.droppedBytes += dropped;
    }
    client.sentCond.notify_all();
}

void EngineServer::flushForLastTime() {
    const ClientList copy = copyClients(*this);
    // Clients with a sender are written by it, all at once; the wait below
    // then lasts one grace at most, however many stopped reading.
    const int64_t deadline = qpcNow() + kLastFlushGrace.count() * kTicksPerMs;
    std::vector<std::pair<ClientConn*, uint64_t>> pending;
    for (const auto& client : copy) {
        bool hasSender = false;
        uint64_t queued = 0;
        {
            std::lock_guard<std::mutex> lock(client->outboxMutex);
            hasSender = client->hasSender;
            queued = client->queuedSeq;
        }
        if (hasSender) pending.emplace_back(client.get(), queued);
        else flushClient(*client);
    }
    for (const auto& [client, queued] : pending) waitForSentUntil(*client, queued, deadline);
    lastFlushPending.store(false);
    // Wakes whoever still waits for a frame that this flush could not send.
    for (const auto& client : copy) {
        { std::lock_guard<std::mutex> lock(client->outboxMutex); }
        client->sentCond.notify_all();
    }
}

int64_t EngineServer::removeClient(ClientConn& client) {
    int64_t left = 0;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        std::erase_if(clients, [&](const std::shared_ptr<ClientConn>& c) { return c.get() == &client; });
        std::erase(sockets, client.socket);
        left = static_cast<int64_t>(clients.size());
    }
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        client.socketLeaving = true;
    }
    // Out of the list, the socket is beyond the stop's shutdown: a session
    // that leaves during a stop ends its sender's blocked write itself
    // rather than wait it out below.
    if (!running.load()) winsock::shutdown(client.socket, SD_BOTH);
    std::lock_guard<std::mutex> lock(client.writeMutex);
    client.closed = true;
    return left;
}

bool EngineServer::waitForSent(ClientConn& client, uint64_t seq) {
    return waitForSentUntil(client, seq, qpcNow() + (kNotReadingAfter + kSentWaitMargin).count() * kTicksPerMs);
}

bool EngineServer::waitForSentUntil(ClientConn& client, uint64_t seq, int64_t deadline) {
    std::unique_lock<std::mutex> lock(client.outboxMutex);
    while (client.sentSeq < seq) {
        const int64_t now = qpcNow();
        if (now >= deadline || (!running.load() && !lastFlushPending.load())) break;
        const int64_t sliceMs = std::clamp<int64_t>((deadline - now) / kTicksPerMs, 1, 10);
        client.sentCond.wait_for(lock, std::chrono::milliseconds(sliceMs));
    }
    return client.sentSeq >= seq;
}

void EngineServer::logLine(const std::string& text) { printOutLine("[vocari-engine] " + text); }
