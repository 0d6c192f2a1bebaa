#pragma once
// The mix thread's pacing state kept in the engine: written only by the mix
// thread; the atomics are what other threads read (tests and the status read
// the clock source; the pass count the device thread waits on is in the hand-over).
#include <atomic>
#include <cstdint>

enum class MixClockSource : uint8_t { none = 0, timer = 1, asio = 2 };

// Which buffer switches earlier ASIO passes consumed, so a pass can tell a
// fresh switch from a stale wake and fold the switches it missed.
struct AsioTickTracker {
    uint64_t lastEntered = 0;
    uint64_t lastSignalled = 0;
    uint32_t generation = 0;
    bool valid = false;
};

// The mix thread's side of the ASIO clock: its waits, and the hold that keeps
// the timer pacing while the master's callbacks have not flowed (yet or again).
struct AsioClockState {
    AsioTickTracker tracker;
    bool withholding = false;
    uint64_t withheldSeq = 0;  // callbacks entered when the hold began
    bool resyncRequest = false;
    int32_t timeoutRun = 0;    // ASIO waits in a row that timed out
    uint64_t lastWakeMs = 0;   // steady ms of the last ASIO wake that did not time out
    uint32_t foldFrames = 0;
    uint32_t inFlightFrames = 0;
    // This pass holds the device-state lock and a master runs: its rings may be used.
    bool hostReadable = false;
};

struct MixClockState {
    int64_t lastTickQpc = 0;  // 0: no previous tick
    double carriedFrames = 0.0;
    bool lastClockWasAsio = false;
    int64_t qpcFrequency = 0;  // read once
    int32_t pendingMeterFrames = 0;
    bool asioStalled = false;  // a timed-out ASIO pass settled the meters; the next pass settles the rest
    uint64_t passNumber = 0;   // plain: the bus writes compare it with their last pass
    std::atomic<MixClockSource> clockSource{MixClockSource::none};
    std::atomic<uint32_t> lastPassFrames{0};
    // The running pass's block (the master's on an ASIO pass, 480 on the
    // timer) and device block: what route pull plans are sized for.
    uint32_t passBlock = 480;
    uint32_t deviceBlock = 480;
    // The running master's block as its driver gives it, 0 while no master
    // runs; kept from the last pass that could read it.
    uint32_t masterBlock = 0;
    AsioClockState asio;
};
