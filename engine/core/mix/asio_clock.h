#pragma once
// The ASIO master as a clock for the mix thread: the view of it each pass
// copies under the device-state lock, the hold that keeps the timer pacing
// until its callbacks flow, the wait on its buffer event that tells a fresh
// switch from a stale wake and folds missed switches, and the tick accounting.
// Real-time: no allocation, no lock.
#include <cstdint>

#include "engine/devices/clock_master.h"

struct MixRecords;
struct AsioClockState;

// The wait's result: the signalled switch that woke the pass, and whether the
// buffer event woke it at all.
struct TickWake {
    uint64_t signalled = 0;
    bool woken = false;
};

// ceil(block x 1000 / 48000) + 100 ms; a block outside 1..8192 counts as 8192.
uint32_t asioWaitTimeoutMs(int32_t blockFrames) noexcept;

// Fills the view from the master when the pass holds the device-state lock,
// and moves the hold: begun for a master with no switch yet, ended by the
// first switch past it; joins pending since a (re)start are counted here.
void readClockMaster(const MixRecords& records, ClockMasterView& view, uint64_t nowMs) noexcept;

void withholdAsioClock(const MixRecords& records, uint64_t seq, uint64_t timeMs) noexcept;
void resumeAsioClock(const MixRecords& records, uint64_t nowMs) noexcept;

// Waits for a buffer switch no earlier pass consumed; frames (in: the block)
// may grow to stand for missed switches. paced false never waits. True when
// the wait timed out.
bool waitAsioTick(const MixRecords& records, const ClockMasterView& view, TickWake& wake, int32_t& frames,
                  bool paced) noexcept;

// After the intake of every pass: an ASIO pass notes the switches it stands
// for and classifies the gate; a timer pass forgets the tracker.
void accountAsioTick(const MixRecords& records, const ClockMasterView& view, bool asioPaced, const TickWake& wake,
                     int32_t passFrames, int64_t* gateFrames) noexcept;

// The hold a waiting pass may end: the held event fired and the master has
// switched past the hold. True when the pass runs as an ASIO pass.
bool resumeOnHeldEvent(const MixRecords& records, ClockMasterView& view, TickWake& wake, uint64_t nowMs) noexcept;
