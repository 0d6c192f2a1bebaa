#pragma once
// The virtual driver's state shared by every process of one simulated
// machine: a POSIX shared-memory object named from the sim root holding the
// driver clock, run-time switches, six source lanes and six bus lanes (rings
// of 48000 Hz stereo float addressed by byte position), and the request log.
// One writer at a time per lane (a robust process-shared mutex); readers take
// no lock: positions are 64-bit atomics inside the mapping.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/bus_protocol.h"

constexpr uint32_t kDriverMagic = 0x56445256;  // "VRDV"
constexpr uint32_t kDriverLayoutVersion = 2;
constexpr uint32_t kMaxBusSlots = 8;
constexpr uint32_t kRequestLogEntries = 4096;

// Which lanes: sources 0..5 are lanes 0..5, buses 0..5 are lanes 6..11.
enum class LaneKind { Source, Bus };
constexpr uint32_t laneIndex(LaneKind kind, uint32_t n) { return kind == LaneKind::Source ? n : kLaneCount + n; }

struct alignas(64) LaneShared {
    pthread_mutex_t writerLock;
    // End of the audio placed so far; positions at or above it read as silence.
    std::atomic<uint64_t> writeEnd;
    std::atomic<uint64_t> lateDropBytes;
    std::atomic<uint64_t> aheadDropBytes;
    std::atomic<uint64_t> gapBytes;
    std::atomic<uint64_t> bytesPlaced;
    std::atomic<uint32_t> reanchors;
    // Bumped when the counters restart; connections flag their next reply.
    std::atomic<uint32_t> counterEpoch;
    // Injected: WRITE_BUS_V2 replies with this status (0: none).
    std::atomic<uint32_t> refusalStatus;
    // Writer connections this bus takes (the bridge's start probe needs one).
    std::atomic<uint32_t> slotsAllowed;
    // Injected: READ_LANE at a rate other than 48000 fails with this error (0: none).
    std::atomic<uint32_t> resampleReadError;
    std::atomic<uint64_t> slotOwner[kMaxBusSlots];  // pid << 32 | connection id, 0 = free
    // Writer-side resampler state, under writerLock.
    uint32_t inRate;
    uint64_t inContinuesAt;
    double inPhase;
    float inLast[2];
};

struct RequestLogEntry {
    std::atomic<uint64_t> sequence;  // 0 while being written
    int64_t qpc;
    uint32_t pid;
    uint32_t code;
    uint32_t inBytes;
    uint32_t outBytes;
    uint32_t returned;
    uint32_t error;  // Windows error of a failed request, else 0
    uint32_t lane;
    uint32_t rate;
    uint32_t frames;
    uint32_t payloadBytes;
    uint32_t stamped;
    uint32_t status;
    uint32_t flags;
    uint32_t reserved;
    uint64_t position;  // READ_LANE: asked; QUERY_LANE: write position
    uint64_t returnedPosition;
    uint64_t dueQpc;
    int64_t dueErrorBytes;
};

struct DriverSharedHeader {
    std::atomic<uint32_t> magic;  // set last by the creator
    uint32_t layoutVersion;
    uint64_t laneCapacity;  // bytes per lane ring, a power of two
    uint64_t retentionBytes;
    std::atomic<uint64_t> horizonBytes;
    std::atomic<uint64_t> presentationDelayBytes;
    std::atomic<uint32_t> removed;  // the driver was removed: handles stop working
    std::atomic<uint32_t> legacyMode;
    // Injected reply faults of WRITE_BUS_V2 (0: none).
    std::atomic<uint32_t> shortReplyBytes;
    std::atomic<uint32_t> replyVersion;
    // Injected failures per request (index: 0 READ_LANE, 1 QUERY_LANE, 2 WRITE_BUS_V2, 3 WRITE_BUS).
    std::atomic<uint32_t> requestError[4];
    // Driver clock (seqlock): frames = baseFrames + (qpc - baseQpc) x 48000 x (1 + ppm / 1e6) / 1e7.
    std::atomic<uint32_t> clockSeq;
    std::atomic<int64_t> clockBaseQpc;
    std::atomic<int64_t> clockBaseFrames;
    std::atomic<double> clockPpm;
    std::atomic<uint64_t> logNext;
    LaneShared lanes[2 * kLaneCount];
    RequestLogEntry log[kRequestLogEntries];
};

// One process's mapping of the driver's shared memory.
class DriverMapping {
public:
    ~DriverMapping();
    DriverSharedHeader& header() const { return *head; }
    LaneShared& lane(uint32_t index) const { return head->lanes[index]; }
    uint8_t* laneData(uint32_t index) const;
    uint64_t laneCapacity() const { return head->laneCapacity; }

    // Why an open found no driver it could use, besides its absence.
    struct Failure {
        enum Kind { None, NotMade, Refused } kind = None;
        // NotMade: the system's reason ("File too large"). Refused: the line
        // naming the memory or the driver's lock and why it was not used.
        std::string text;
    };

    // Maps the driver of the current sim root, creating it when `create` is set
    // and it does not exist; null when it does not exist (or was removed), or
    // when it, or the lock its opening takes, was refused.
    static std::shared_ptr<DriverMapping> open(bool create);
    // What this thread's last open that found no driver met.
    static Failure failure();
    // Marks the mapping removed and unlinks the object (the driver's removal);
    // throws SimRefusal when the driver's lock cannot be held.
    static void destroy();
    // Maps every page of the driver's memory into this process, once. On the
    // real machine the lanes are the kernel's non-paged memory: a connection
    // brings them in as it opens, so no request takes a page fault on a
    // lane's first pass in the middle of a real-time caller's block.
    void bringIn();

private:
    DriverMapping() = default;
    DriverSharedHeader* head = nullptr;
    size_t bytes = 0;
    std::atomic<bool> broughtIn{false};
};

// The shared-memory name used for the current sim root, or for a given one.
std::string driverSharedMemoryName();
std::string driverSharedMemoryNameFor(const std::string& simRootPath);
