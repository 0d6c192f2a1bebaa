/*
 * Carries out each control request directly on the shared memory, in the caller's own thread.
 * ioControl screens a request for removal, unknown codes and injected errors, passes it to one
 * handler, and then logs the outcome in the shared ring. Handlers copy the request header out,
 * fill in the log entry and check sizes before they touch a lane. Bus writes must also hold one of
 * the bus's shared slots, which claimSlot takes on the first write and the destructor gives back.
 */
#include "platform/sim/driver_connection.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"

namespace {

// Forms the low half of ownerId, so two connections of one process have different owners.
std::atomic<uint32_t> nextConnectionId{1};

// The process id sits in the upper 32 bits. Signal 0 delivers nothing and only tests that the
// process exists; EPERM means it exists but belongs to another user.
bool ownerAlive(uint64_t owner) {
    pid_t pid = pid_t(owner >> 32);
    return pid == getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

// The index selects the entry of requestError, in the order used by driver_config.cpp.
int requestIndex(DWORD code) {
    switch (code) {
        case READ_LANE: return 0;
        case QUERY_LANE: return 1;
        case WRITE_BUS_V2: return 2;
        case WRITE_BUS: return 3;
        default: return -1;
    }
}

bool isLaneFormat(uint32_t channels, uint32_t bytesPerSample) {
    return channels == kLaneChannels && bytesPerSample == kLaneBytesPerSample;
}

bool isSupportedRate(uint32_t rate) { return rate >= 8000 && rate <= 192000; }

}  // namespace

DriverConnection::DriverConnection(std::shared_ptr<DriverMapping> mapping)
    : map(std::move(mapping)), ownerId((uint64_t(uint32_t(getpid())) << 32) | nextConnectionId.fetch_add(1)) {
    // The mapping is brought in before the epochs are read. Starting from the current epochs means
    // that only a change after opening is reported as a restart.
    map->bringIn();
    for (uint32_t b = 0; b < kLaneCount; ++b)
        epochSeen[b] = map->lane(laneIndex(LaneKind::Bus, b)).counterEpoch.load();
}

DriverConnection::~DriverConnection() {
    for (uint32_t b = 0; b < kLaneCount; ++b) {
        if (!slotHeld[b]) continue;
        uint64_t mine = ownerId;
        // The exchange clears the slot only if it still carries this owner, so a slot that has
        // since passed to another connection stays untouched. A failed exchange overwrites mine,
        // which is why it is set anew for each bus.
        map->lane(laneIndex(LaneKind::Bus, b)).slotOwner[slotIndex[b]].compare_exchange_strong(mine, 0);
    }
}

// Takes the first slot that is free or whose owning process is gone, and keeps it until the
// connection closes. Later calls return at once, even if slotsAllowed has dropped since.
bool DriverConnection::claimSlot(uint32_t bus) {
    if (slotHeld[bus]) return true;
    LaneShared& lane = map->lane(laneIndex(LaneKind::Bus, bus));
    uint32_t allowed = lane.slotsAllowed.load();
    for (uint32_t i = 0; i < allowed && i < kMaxBusSlots; ++i) {
        uint64_t owner = lane.slotOwner[i].load();
        if (owner != 0 && ownerAlive(owner)) continue;
        // Succeeds only if the slot still holds the owner just examined, so of two connections
        // after the same slot one wins and the other moves on to the next.
        if (lane.slotOwner[i].compare_exchange_strong(owner, ownerId)) {
            slotHeld[bus] = true;
            slotIndex[bus] = i;
            return true;
        }
    }
    return false;
}

BOOL DriverConnection::ioControl(DWORD code, void* inBuf, DWORD inBytes, void* outBuf, DWORD outBytes,
                                 DWORD* returned) {
    DriverSharedHeader& h = map->header();
    RequestLogEntry log{};
    log.qpc = qpcNow();
    // The connection's process, as a kernel driver knows its requester
    // without asking: a system call per request weighed on every block of a
    // real-time caller.
    log.pid = uint32_t(ownerId >> 32);
    log.code = code;
    log.inBytes = inBytes;
    log.outBytes = outBytes;
    DWORD got = 0;
    DWORD err = ERROR_SUCCESS;
    auto* in = static_cast<uint8_t*>(inBuf);
    auto* out = static_cast<uint8_t*>(outBuf);
    int index = requestIndex(code);
    // The order decides which error is seen: removal hides everything else, an undispatched
    // request hides an injected error, and an injected error keeps the handler from running at
    // all.
    if (h.removed.load()) {
        err = ERROR_DEVICE_NOT_CONNECTED;
    } else if (index < 0 || (code == WRITE_BUS_V2 && h.legacyMode.load())) {
        // A driver that does not dispatch the request.
        err = ERROR_INVALID_FUNCTION;
    } else if (uint32_t injected = h.requestError[index].load()) {
        err = injected;
    } else if (code == READ_LANE) {
        err = readLane(in, inBytes, out, outBytes, &got, log);
    } else if (code == QUERY_LANE) {
        err = queryLane(in, inBytes, out, outBytes, &got, log);
    } else if (code == WRITE_BUS_V2) {
        err = writeBusV2(in, inBytes, out, outBytes, &got, log);
    } else {
        err = writeBusV1(in, inBytes, log);
    }
    // A failed request reports zero bytes, whatever the handler had stored in got.
    if (returned) *returned = err == ERROR_SUCCESS ? got : 0;
    log.returned = err == ERROR_SUCCESS ? got : 0;
    log.error = err;
    // Failed requests are logged too. The flag is read again because the driver may have been
    // removed while the handler ran.
    if (!h.removed.load()) writeLog(log);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

// The reply is the request header with its position replaced, followed by the payload. The header
// is copied to req first, so in and out may be the same buffer.
DWORD DriverConnection::readLane(uint8_t* in, DWORD inBytes, uint8_t* out, DWORD outBytes, DWORD* returned,
                                 RequestLogEntry& log) {
    if (!in || !out || inBytes < sizeof(LaneReadRequest) || outBytes < sizeof(LaneReadRequest))
        return ERROR_INVALID_PARAMETER;
    LaneReadRequest req;
    std::memcpy(&req, in, sizeof req);
    log.lane = req.source;
    log.rate = req.rate;
    log.payloadBytes = req.payloadBytes;
    log.position = req.position;
    if (req.source >= kLaneCount || !isLaneFormat(req.channels, req.bytesPerSample) || !isSupportedRate(req.rate))
        return ERROR_INVALID_PARAMETER;
    // The sum is made in 64 bits: a payloadBytes near 4 GB would wrap in 32 bits and pass the
    // check.
    if (uint64_t(req.payloadBytes) + sizeof req > inBytes || uint64_t(req.payloadBytes) + sizeof req > outBytes)
        return ERROR_INSUFFICIENT_BUFFER;
    Lane lane(*map, laneIndex(LaneKind::Source, req.source));
    // This injected error applies only to reads that need resampling; reads at the lane rate go
    // on.
    if (req.rate != kLaneRate)
        if (uint32_t e = lane.shared().resampleReadError.load()) return e;
    // The cursor belongs to this connection and source, so connections resampling the same source
    // don't disturb one another.
    LaneReadOutcome r =
        lane.read(req.position, req.rate, out + sizeof req, req.payloadBytes, qpcNow(), &cursors[req.source]);
    if (out != in) std::memcpy(out, &req, sizeof req);
    reinterpret_cast<LaneReadRequest*>(out)->position = r.position;
    log.returnedPosition = r.position;
    *returned = DWORD(sizeof req + req.payloadBytes);
    return ERROR_SUCCESS;
}

DWORD DriverConnection::queryLane(uint8_t* in, DWORD inBytes, uint8_t* out, DWORD outBytes, DWORD* returned,
                                  RequestLogEntry& log) {
    if (!in || !out || inBytes < sizeof(LaneQuery) || outBytes < sizeof(LaneQuery)) return ERROR_INVALID_PARAMETER;
    LaneQuery q;
    std::memcpy(&q, in, sizeof q);
    log.lane = q.source;
    if (q.source >= kLaneCount) return ERROR_INVALID_PARAMETER;
    Lane lane(*map, laneIndex(LaneKind::Source, q.source));
    // One time serves both figures, so the write position and the retained bytes describe the same
    // instant.
    int64_t now = qpcNow();
    LaneQuery a{};
    a.source = q.source;
    a.writePosition = lane.writePosition(now);
    a.retainedBytes = uint32_t(lane.retainedBytes(now));
    std::memcpy(out, &a, sizeof a);
    log.position = a.writePosition;
    *returned = sizeof a;
    return ERROR_SUCCESS;
}

// Failures come at two levels. Bad buffers, buses or sizes fail the whole request without a reply,
// while version, format, slot and refusal problems succeed as a request and are told in the
// reply's status.
DWORD DriverConnection::writeBusV2(uint8_t* in, DWORD inBytes, uint8_t* out, DWORD outBytes, DWORD* returned,
                                   RequestLogEntry& log) {
    if (!in || inBytes < sizeof(BusWriteRequest)) return ERROR_INVALID_PARAMETER;
    if (!out || outBytes < sizeof(BusWriteReply)) return ERROR_INSUFFICIENT_BUFFER;
    BusWriteRequest req;
    std::memcpy(&req, in, sizeof req);
    // Logged before the checks below, so a rejected request still shows what it asked for.
    log.lane = req.bus;
    log.rate = req.rate;
    log.frames = req.frames;
    log.payloadBytes = req.payloadBytes;
    log.stamped = req.stamped;
    log.dueQpc = req.dueQpc;
    if (req.bus >= kLaneCount || uint64_t(req.payloadBytes) + sizeof req > inBytes) return ERROR_INVALID_PARAMETER;
    if (req.payloadBytes > map->laneCapacity() / 4) return ERROR_INVALID_PARAMETER;

    DriverSharedHeader& h = map->header();
    Lane lane(*map, laneIndex(LaneKind::Bus, req.bus));
    LaneShared& meta = lane.shared();
    int64_t now = qpcNow();
    PlaceOutcome placed;
    // The first failing test sets the status. The slot is claimed before the refusal is looked up,
    // so a refused write still occupies one, and so does an empty write, which only asks for the
    // queue level.
    if (req.version != kBusWriteVersion) {
        placed.status = kBusStatusBadVersion;
    } else if (!isLaneFormat(req.channels, req.bytesPerSample) || !isSupportedRate(req.rate) ||
               req.payloadBytes % kLaneFrameBytes != 0) {
        placed.status = kBusStatusBadFormat;
    } else if (!claimSlot(req.bus)) {
        placed.status = kBusStatusNoSlot;
    } else if (uint32_t refused = meta.refusalStatus.load()) {
        placed.status = refused;
    } else if (req.payloadBytes == 0) {
        placed.queuedBytes = lane.queuedBytes(now);
    } else {
        const float* frames = reinterpret_cast<const float*>(in + sizeof req);
        uint32_t count = req.payloadBytes / kLaneFrameBytes;
        placed = req.stamped ? lane.placeStamped(frames, count, req.rate, int64_t(req.dueQpc), now)
                             : lane.append(frames, count, req.rate, now);
    }
    // A write that was not accepted still reports how much the lane holds.
    if (placed.status != BUS_STATUS_ACCEPTED) placed.queuedBytes = lane.queuedBytes(now);

    BusWriteReply reply{};
    uint32_t injectedVersion = h.replyVersion.load();
    reply.version = injectedVersion ? injectedVersion : kBusWriteVersion;
    reply.status = placed.status;
    reply.flags = placed.flags;
    // The restart flag goes out once per connection and bus for each change seen, on the next
    // version 2 reply, even if that reply refuses the write.
    uint32_t epoch = meta.counterEpoch.load();
    if (epoch != epochSeen[req.bus]) {
        reply.flags |= BUS_REPLY_RESTARTED;
        epochSeen[req.bus] = epoch;
    }
    reply.queuedBytes = uint32_t(placed.queuedBytes);
    reply.reanchors = meta.reanchors.load();
    reply.lateDropBytes = meta.lateDropBytes.load();
    reply.aheadDropBytes = meta.aheadDropBytes.load();
    reply.gapBytes = meta.gapBytes.load();
    reply.dueErrorBytes = (reply.flags & BUS_REPLY_DUE_APPLIED) ? placed.dueErrorBytes : 0;
    std::memcpy(out, &reply, sizeof reply);
    // Only the reported count shrinks; the full reply has already been copied. Zero, or a value
    // not below the reply's size, changes nothing.
    uint32_t shortBytes = h.shortReplyBytes.load();
    *returned = shortBytes && shortBytes < sizeof reply ? shortBytes : DWORD(sizeof reply);
    log.status = reply.status;
    log.flags = reply.flags;
    log.dueErrorBytes = reply.dueErrorBytes;
    return ERROR_SUCCESS;
}

// This request has no reply, so problems that writeBusV2 tells by status become request errors
// here: a bad format is an invalid parameter, a missing slot or a refusal a general failure. Data
// is appended without a due time.
DWORD DriverConnection::writeBusV1(uint8_t* in, DWORD inBytes, RequestLogEntry& log) {
    if (!in || inBytes < sizeof(BusWriteRequestV1)) return ERROR_INVALID_PARAMETER;
    BusWriteRequestV1 req;
    std::memcpy(&req, in, sizeof req);
    log.lane = req.bus;
    log.rate = req.rate;
    log.payloadBytes = req.payloadBytes;
    if (req.bus >= kLaneCount || uint64_t(req.payloadBytes) + sizeof req > inBytes ||
        !isLaneFormat(req.channels, req.bytesPerSample) || !isSupportedRate(req.rate) ||
        req.payloadBytes % kLaneFrameBytes != 0 || req.payloadBytes > map->laneCapacity() / 4)
        return ERROR_INVALID_PARAMETER;
    Lane lane(*map, laneIndex(LaneKind::Bus, req.bus));
    if (!claimSlot(req.bus) || lane.shared().refusalStatus.load()) return ERROR_GEN_FAILURE;
    if (req.payloadBytes)
        lane.append(reinterpret_cast<const float*>(in + sizeof req), req.payloadBytes / kLaneFrameBytes, req.rate,
                    qpcNow());
    return ERROR_SUCCESS;
}

void DriverConnection::writeLog(const RequestLogEntry& entry) {
    DriverSharedHeader& h = map->header();
    // Each writer gets its own number, and the remainder picks the slot, so new entries overwrite
    // the oldest.
    uint64_t n = h.logNext.fetch_add(1);
    RequestLogEntry& slot = h.log[n % kRequestLogEntries];
    // Zero marks the slot as being written, and the fence keeps the copy from becoming visible
    // ahead of that mark.
    slot.sequence.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // Skips the leading bytes held by sequence, which must stay the first member of
    // RequestLogEntry.
    std::memcpy(reinterpret_cast<uint8_t*>(&slot) + sizeof(slot.sequence),
                reinterpret_cast<const uint8_t*>(&entry) + sizeof(entry.sequence), sizeof slot - sizeof slot.sequence);
    // Publishes the entry. Using n + 1 gives the first entry sequence 1, distinct from the zero
    // mark.
    slot.sequence.store(n + 1, std::memory_order_release);
}
