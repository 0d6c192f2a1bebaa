#pragma once
// One lane of the virtual driver: a ring of 48000 Hz stereo float addressed by
// byte position. The driver clock's position is both where readers stop (the
// lane's write position) and where queued audio is consumed; writers place
// audio at or after it. Positions at or beyond what was placed read as silence.
#include <cstdint>

#include "platform/sim/driver_shared_memory.h"

struct PlaceOutcome {
    uint32_t status = 0;  // 0 accepted, else a refusal status
    uint32_t flags = 0;   // BUS_REPLY_* bits
    int64_t dueErrorBytes = 0;
    uint64_t queuedBytes = 0;
};

struct LaneReadOutcome {
    uint64_t position = 0;       // the position that follows the data delivered
    uint32_t deliveredBytes = 0;  // payload bytes written (at the asked rate)
};

// Continuation of a reader at a rate other than 48000: the fractional lane
// frame where its next read starts, valid while it reads on from `position`.
struct ResampleCursor {
    uint64_t position = ~0ull;
    uint32_t rate = 0;
    double phase = 0.0;
};

class Lane {
public:
    Lane(DriverMapping& mapping, uint32_t index);

    LaneShared& shared() const { return meta; }
    uint64_t writePosition(int64_t qpc) const;
    uint64_t retainedBytes(int64_t qpc) const;
    uint64_t queuedBytes(int64_t qpc) const;

    // READ_LANE: payloadBytes of stereo float at `rate` from `position`
    // (kLaneWritePosition: the write position, nothing delivered). A reader
    // behind the retained window is moved up to its start. Takes the writer
    // lock, so a reader never passes audio a writer is placing.
    LaneReadOutcome read(uint64_t position, uint32_t rate, uint8_t* payload, uint32_t payloadBytes, int64_t qpc,
                         ResampleCursor* cursor) const;

    // Writes placed by due time (stamped) or appended after the queued audio;
    // `rate` other than 48000 is resampled on the way in. Takes the writer lock.
    PlaceOutcome placeStamped(const float* frames, uint32_t frameCount, uint32_t rate, int64_t dueQpc, int64_t qpc);
    PlaceOutcome append(const float* frames, uint32_t frameCount, uint32_t rate, int64_t qpc);

    // Restarts the cumulative counters (connections see BUS_REPLY_RESTARTED).
    void restartCounters();

private:
    void lockWriter() const;
    void unlockWriter() const;
    LaneReadOutcome readLocked(uint64_t position, uint32_t rate, uint8_t* payload, uint32_t payloadBytes, int64_t qpc,
                               ResampleCursor* cursor) const;
    uint32_t toLaneRate(const float* in, uint32_t frames, uint32_t rate, uint64_t placeAt, float* out, uint32_t cap);
    void copyIn(uint64_t position, const float* frames, uint64_t bytes);
    void zeroRange(uint64_t from, uint64_t to);
    void copyOut(uint64_t position, uint8_t* dst, uint64_t bytes, uint64_t end) const;
    float sampleAt(uint64_t frame, int channel, uint64_t end) const;
    PlaceOutcome place(const float* frames, uint32_t frameCount, uint32_t rate, int64_t qpc, bool stamped, double duePos);

    DriverMapping& mapping;
    LaneShared& meta;
    uint8_t* data;
    uint64_t capacity;
};
