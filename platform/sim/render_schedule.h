#pragma once
// When the frames of a shared-mode render stream are heard. The endpoint
// plays one frame per tick of its own sample clock; at each of those instants
// it takes the stream's next frame if the client had released it by then,
// else it plays silence there and the frame waits for a later instant. The
// padding a client reads is what is released and not yet heard at the moment
// it asks, so padding / rate is exactly how long a frame released now waits
// before it sounds, whichever way the device's periods fall.
#include <atomic>
#include <cstdint>

#include "platform/win/types.h"

// An endpoint's sample clock: device position `basePosition` at `baseQpc`,
// `rate` frames a second.
struct DeviceClock {
    double basePosition = 0.0;
    LONGLONG baseQpc = 0;
    double rate = 48000.0;

    LONGLONG qpcAt(uint64_t position) const;
    // The first device position heard at or after `qpc`.
    uint64_t firstPositionFrom(LONGLONG qpc) const;
};

class RenderSchedule {
public:
    // Client side: `writtenAfter` frames have been released in all, at `qpc`.
    // Lock-free; from the stream's one writing thread.
    void noteRelease(LONGLONG qpc, uint64_t writtenAfter);
    // Frames heard before `now` (played or passed over by Stop), counted in
    // the stream's frames: those the endpoint has taken, plus what its clock
    // has played since. `framesPerTick` is the stream's frames per device
    // frame (1 unless the engine converts the rate). Lock-free, any thread.
    double heardBefore(LONGLONG now, double framesPerTick) const;

    // Device side, with the endpoint's lock held. The stream plays from
    // device position `from` on; until then (and after stop) nothing it
    // holds is heard.
    void start(uint64_t from, const DeviceClock& clock, uint64_t taken);
    void stop(uint64_t taken);
    // The frames released by the instant device position `position` plays
    // (advances through the releases in order; positions must not go back).
    uint64_t releasedBy(uint64_t position, const DeviceClock& clock);
    // After a device period: `taken` frames are heard in all up to `until`.
    void publish(uint64_t until, const DeviceClock& clock, uint64_t taken);
    // A stopped stream whose buffer was dropped: everything is accounted as heard.
    void reset(uint64_t written);
    bool playing() const { return started.load(std::memory_order_acquire); }
    uint64_t startPosition() const { return from.load(std::memory_order_relaxed); }

private:
    static constexpr uint64_t kMarks = 256;
    struct Release {
        std::atomic<LONGLONG> qpc{0};
        std::atomic<uint64_t> written{0};
    };
    Release marks[kMarks];
    std::atomic<uint64_t> markHead{0};

    // Written under the endpoint's lock, read by clients through `version`
    // (odd while a write is under way).
    std::atomic<uint32_t> version{0};
    std::atomic<bool> started{false};
    std::atomic<uint64_t> taken{0};      // stream frames heard up to `boundary`
    std::atomic<uint64_t> released{0};   // frames released by the instant before `boundary`
    std::atomic<uint64_t> markTail{0};   // the first release not yet counted in `released`
    std::atomic<uint64_t> boundary{0};   // device position the counts stand at
    std::atomic<uint64_t> from{0};       // device position the stream starts at
    std::atomic<double> basePosition{0.0};
    std::atomic<LONGLONG> baseQpc{0};
    std::atomic<double> rate{48000.0};
    // The device's place in the releases within the period it is playing.
    uint64_t cursorTail = 0;
    uint64_t cursorReleased = 0;

    void writeBegin();
    void writeEnd();
    void storeClock(const DeviceClock& clock);
};
