#pragma once
// One upgraded connection and its outbox. Any thread may queue frames; the
// client's own sender thread writes them to the socket, so no request handler
// and no other client ever waits for a slow one. A full outbox slows down the
// client sessions that queue to it, never the other threads: their frames
// take the room the sessions leave, and one that finds none retires the
// client, which is sent everything again when it reconnects. Otherwise a
// client is retired only once its outbox has held a frame for a while that
// its sender could not take, which means it stopped reading.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/engine_server.h"

// The level thread's meter messages: each is a reading of now, so in a full
// outbox a newer one takes the place of those of its kind still waiting.
enum class MeterFrame : uint8_t { none, levels, momentary, stats };

struct OutFrame {
    uint8_t opcode;  // 1 text, 10 pong
    std::string payload;
    uint64_t seq;
    MeterFrame meter = MeterFrame::none;
};

// What waits for one client never passes either bound, but for a single frame
// larger than the byte bound, which waits alone.
inline constexpr size_t kOutboxLimit = 256;
inline constexpr size_t kOutboxByteLimit = size_t(1) << 20;
// The last quarter of either bound is kept for the frames of threads that may
// not wait (a deferred reply, a device list, an apps change, the capabilities,
// a drop-watch replay). The frames that wait for room, and the meter
// readings, which newer ones replace, stop short of it: another client's
// burst then leaves room for what a reading client is owed.
inline constexpr size_t kOutboxKeptFrames = kOutboxLimit / 4;
inline constexpr size_t kOutboxKeptBytes = kOutboxByteLimit / 4;
// The longest a write to a client's socket blocks before it fails on its own.
inline constexpr std::chrono::milliseconds kClientSendTimeout{2000};
// A frame left this long in an outbox whose sender did not take it: the
// sender is stuck writing to a client that does not read. As long as one
// send time-out, after which the stuck write fails on its own.
inline constexpr std::chrono::milliseconds kNotReadingAfter = kClientSendTimeout;

// How long a stop's last flush lets what is already queued (a shutdown
// request's ack above all) leave: a client that reads takes it within
// milliseconds. A write still blocked then is on a client that stopped
// reading, and the stop cuts it short rather than wait out its time-out.
inline constexpr std::chrono::milliseconds kLastFlushGrace{250};

// Queues a meter text for one client as a text frame; in a full outbox it
// replaces those of its kind that still wait. The level thread's readings.
void sendMeter(EngineServer& server, EngineServer::ClientConn& client, MeterFrame meter, std::string text);

// While one lives, the frames its thread queues into a full outbox wait for
// room; a thread without one may not wait, and its frame that finds no room,
// even in the part kept for it, retires the client. Client sessions hold one:
// a client whose requests cause broadcasts is then slowed to the pace of the
// clients that read them, and none of those is retired for a burst it did
// not cause.
class PacedQueuing {
public:
    PacedQueuing();
    ~PacedQueuing();
    PacedQueuing(const PacedQueuing&) = delete;
    PacedQueuing& operator=(const PacedQueuing&) = delete;
};

// While one lives on a paced thread, its queuing is unpaced again: it sends
// other clients' answers under the rack lock, where it may not wait for one.
class UnpacedQueuing {
public:
    UnpacedQueuing();
    ~UnpacedQueuing();
    UnpacedQueuing(const UnpacedQueuing&) = delete;
    UnpacedQueuing& operator=(const UnpacedQueuing&) = delete;

private:
    bool wasPaced;
};

struct EngineServer::ClientConn {
    explicit ClientConn(SOCKET s) : socket(s), peerPort(winsock::peerPort(s)) {}

    // Queues a frame and returns its sequence number, also when the frame was
    // dropped; the caller's payload is taken over. Never writes to the socket;
    // shuts it down when this frame retires the client. On a paced thread it
    // first waits for room, at most until the client is found not to read.
    // In a full outbox a meter frame replaces those of its kind still
    // waiting, or is dropped and counted; any other frame that finds no room
    // retires the client.
    static uint64_t enqueue(EngineServer& server, ClientConn& client, uint8_t opcode, std::string& payload,
                            MeterFrame meter = MeterFrame::none);
    // Writes one frame at once; false (and the client closed) when that fails.
    static bool writeNow(EngineServer& server, ClientConn& client, uint8_t opcode, const std::string& payload);
    // Retires a client whose peer hung up while its session was still busy:
    // nothing more is queued or written for it, and its session ends at its
    // next read once what the client sent before it left has been handled.
    static void retireHungUp(ClientConn& client);

    const SOCKET socket;  // closed by the session when it ends, never here
    const uint16_t peerPort;  // names the client in the console

    std::mutex writeMutex;  // serialises frame writes and guards `closed`
    bool closed = false;
    // Held from taking the outbox until its frames are written, so that two
    // flushes of this client (its sender's and stop's last one) keep queue order.
    std::mutex flushMutex;

    std::mutex outboxMutex;  // guards every member below but telemetryWatch
    // Notified when a flush takes the outbox (room for paced queuing) and
    // when it has finished with the frames it took.
    std::condition_variable sentCond;
    std::vector<OutFrame> outbox;
    size_t outboxBytes = 0;  // the payloads' sizes
    // The most frames and bytes that have waited in the outbox at once.
    size_t peakFrames = 0;
    size_t peakBytes = 0;
    // Performance-counter time at which the oldest frame still in the outbox was queued.
    int64_t oldestQueuedQpc = 0;
    // Payload bytes dropped instead of written: once the client is gone they
    // are given back to the system.
    size_t droppedBytes = 0;
    uint64_t queuedSeq = 0;
    uint64_t sentSeq = 0;
    // Nothing is queued any more: the client stopped reading, or a write to it failed.
    bool retired = false;
    // Set by the session's removal before it closes the socket: from then on
    // the number may belong to another connection, and a retirement must not
    // shut it down.
    bool socketLeaving = false;
    // The sender thread's wake-up: raised by every queued frame and by the
    // retirement, lowered when the sender takes the outbox.
    std::condition_variable sendWake;
    bool sendDue = false;
    bool hasSender = false;
    bool senderStopping = false;

    std::atomic<bool> telemetryWatch{false};

    // Under outboxMutex: whether a frame of this size that may wait, or a
    // meter reading, may join the outbox now, short of the part kept back.
    bool hasRoomFor(size_t payloadBytes) const;
    // Under outboxMutex: whether a frame of this size stays within the bounds.
    bool fitsWithinBounds(size_t payloadBytes) const;
};
