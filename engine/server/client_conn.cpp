#include "engine/server/client_conn.h"

#include <algorithm>
#include <utility>

#include "engine/base/console_line.h"
#include "engine/server/ws_frames.h"
#include "platform/win/clock.h"

namespace {
thread_local bool queuingIsPaced = false;

constexpr int64_t kNotReadingTicks = kNotReadingAfter.count() * (kQpcFrequency / 1000);

// Under outboxMutex. An outbox empties whenever its sender takes it, so an
// old frame in it means the sender has been stuck writing the frames before.
bool stoppedReading(const EngineServer::ClientConn& client) {
    return !client.outbox.empty() && qpcNow() - client.oldestQueuedQpc >= kNotReadingTicks;
}

// A paced thread waits, without a deadline of its own, until the sender takes
// the outbox or the client is found not to read; the client's age decides,
// so this wait stands still exactly when the clock does.
void waitForRoom(EngineServer& server, EngineServer::ClientConn& client, size_t payloadBytes,
                 std::unique_lock<std::mutex>& lock) {
    while (!client.retired && !client.hasRoomFor(payloadBytes) && !stoppedReading(client) && server.running.load())
        client.sentCond.wait_for(lock, std::chrono::milliseconds(10));
}

std::string notReadingLine(const EngineServer::ClientConn& client) {
    return "[vocari-engine] client retired: the client from port " + std::to_string(client.peerPort) +
           " took nothing from its outbox for " + std::to_string(kNotReadingAfter.count()) + " ms while " +
           std::to_string(client.outbox.size()) + " frames of " + std::to_string(client.outboxBytes) +
           " bytes waited (it stopped reading) -- a client that reconnects is sent everything again";
}

std::string noRoomLine(const EngineServer::ClientConn& client) {
    return "[vocari-engine] client retired: the client from port " + std::to_string(client.peerPort) +
           " left no room in its outbox (" + std::to_string(client.outbox.size()) + " frames of " +
           std::to_string(client.outboxBytes) +
           " bytes waiting) for a frame that cannot wait -- a client that reconnects is sent everything again";
}

std::string hungUpLine(const EngineServer::ClientConn& client) {
    return "[vocari-engine] client retired: the client from port " + std::to_string(client.peerPort) +
           " closed its connection while its session was busy -- its place goes to a new connection";
}

constexpr size_t kSharedFrames = kOutboxLimit - kOutboxKeptFrames;
constexpr size_t kSharedBytes = kOutboxByteLimit - kOutboxKeptBytes;

// Whether a frame joins what waits within the limits; alone it always does.
bool fits(size_t frames, size_t bytes, size_t payloadBytes, size_t frameLimit, size_t byteLimit) {
    return frames == 0 || (frames < frameLimit && bytes + payloadBytes <= byteLimit);
}

// Whether the reading fits short of the kept part once the stale readings of
// its kind have made way.
bool fitsInPlaceOfStale(const EngineServer::ClientConn& client, const OutFrame& frame) {
    size_t frames = client.outbox.size(), bytes = client.outboxBytes;
    for (const OutFrame& waiting : client.outbox) {
        if (waiting.meter != frame.meter) continue;
        --frames;
        bytes -= waiting.payload.size();
    }
    return fits(frames, bytes, frame.payload.size(), kSharedFrames, kSharedBytes);
}

void dropStaleReadings(EngineServer::ClientConn& client, MeterFrame meter) {
    for (const OutFrame& waiting : client.outbox)
        if (waiting.meter == meter) client.outboxBytes -= waiting.payload.size();
    std::erase_if(client.outbox, [meter](const OutFrame& waiting) { return waiting.meter == meter; });
}

// The outbox's age runs from its oldest frame, even one that was replaced
// since: the client has still taken nothing.
void append(EngineServer::ClientConn& client, OutFrame& frame, bool wasEmpty) {
    if (wasEmpty) client.oldestQueuedQpc = qpcNow();
    client.outboxBytes += frame.payload.size();
    client.outbox.push_back(std::move(frame));
    client.peakFrames = std::max(client.peakFrames, client.outbox.size());
    client.peakBytes = std::max(client.peakBytes, client.outboxBytes);
}

enum class Admission { queued, dropped, retiresNotReading, retiresNoRoom };

// Under outboxMutex, for a client not retired. A frame that may wait (it has
// waited by now) and a meter reading stay short of the kept part; any other
// frame may use it. Past that a client found not to read is retired; a meter
// reading takes the place of the stale ones of its kind where it fits there,
// or is dropped, a newer one coming soon; any other frame retires the client
// unless the bounds still hold it (a wait the server's stop cut short).
Admission admit(EngineServer::ClientConn& client, OutFrame& frame, bool paced) {
    const size_t bytes = frame.payload.size();
    const bool wasEmpty = client.outbox.empty();
    const bool mayUseKeptPart = !paced && frame.meter == MeterFrame::none;
    if (mayUseKeptPart ? client.fitsWithinBounds(bytes) : client.hasRoomFor(bytes)) {
        append(client, frame, wasEmpty);
        return Admission::queued;
    }
    if (stoppedReading(client)) return Admission::retiresNotReading;
    if (frame.meter != MeterFrame::none) {
        if (!fitsInPlaceOfStale(client, frame)) return Admission::dropped;
        dropStaleReadings(client, frame.meter);
        append(client, frame, wasEmpty);
        return Admission::queued;
    }
    if (!client.fitsWithinBounds(bytes)) return Admission::retiresNoRoom;
    append(client, frame, wasEmpty);
    return Admission::queued;
}

// Nothing more is queued for it, and its sender drops what waits. The socket
// is shut down at once to end a write the sender may be stuck in, so that
// what it holds is dropped now rather than after its send time-out.
void retire(EngineServer::ClientConn& client) {
    client.retired = true;
    if (!client.socketLeaving) winsock::shutdown(client.socket, SD_BOTH);
}
}  // namespace

bool EngineServer::ClientConn::hasRoomFor(size_t payloadBytes) const {
    return fits(outbox.size(), outboxBytes, payloadBytes, kSharedFrames, kSharedBytes);
}

bool EngineServer::ClientConn::fitsWithinBounds(size_t payloadBytes) const {
    return fits(outbox.size(), outboxBytes, payloadBytes, kOutboxLimit, kOutboxByteLimit);
}

PacedQueuing::PacedQueuing() { queuingIsPaced = true; }
PacedQueuing::~PacedQueuing() { queuingIsPaced = false; }

UnpacedQueuing::UnpacedQueuing() : wasPaced(queuingIsPaced) { queuingIsPaced = false; }
UnpacedQueuing::~UnpacedQueuing() { queuingIsPaced = wasPaced; }

uint64_t EngineServer::ClientConn::enqueue(EngineServer& server, ClientConn& client, uint8_t opcode,
                                           std::string& payload, MeterFrame meter) {
    uint64_t seq = 0;
    std::string retiredLine;
    bool dropped = false;
    {
        std::unique_lock<std::mutex> lock(client.outboxMutex);
        if (queuingIsPaced) waitForRoom(server, client, payload.size(), lock);
        // Numbered after the wait, so that the outbox stays in sequence order.
        seq = ++client.queuedSeq;
        if (!client.retired) {
            OutFrame frame{opcode, std::move(payload), seq, meter};
            const Admission admission = admit(client, frame, queuingIsPaced);
            dropped = admission == Admission::dropped;
            if (admission == Admission::retiresNotReading) retiredLine = notReadingLine(client);
            if (admission == Admission::retiresNoRoom) retiredLine = noRoomLine(client);
            if (!retiredLine.empty()) retire(client);
            client.sendDue = true;
        }
    }
    payload.clear();
    if (dropped) server.outboxFramesDropped.fetch_add(1, std::memory_order_relaxed);
    client.sendWake.notify_one();
    if (!retiredLine.empty()) printOutLine(retiredLine);
    return seq;
}

void EngineServer::ClientConn::retireHungUp(ClientConn& client) {
    {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        if (client.retired) return;
        retire(client);
        // Its sender closes it and drops what waits.
        client.sendDue = true;
    }
    client.sendWake.notify_one();
    client.sentCond.notify_all();
    printOutLine(hungUpLine(client));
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
