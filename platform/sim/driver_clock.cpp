/*
 * Converts between counter ticks and lane frames along a straight line from one shared base point
 * and rate. Each conversion takes its base through readBase, which retries while setDriverClockPpm
 * holds the sequence odd. Calls to setDriverClockPpm must not overlap, since a second increment
 * would make the sequence even in mid-update.
 */
#include "platform/sim/driver_clock.h"

#include <cmath>

#include "platform/sim/driver_shared_memory.h"
#include "platform/win/clock.h"

namespace {

struct ClockBase {
    int64_t qpc;
    int64_t frames;
    double ppm;
};

ClockBase readBase(const DriverSharedHeader& h) {
    auto& head = const_cast<DriverSharedHeader&>(h);
    for (;;) {
        uint32_t before = head.clockSeq.load(std::memory_order_acquire);
        if (before & 1) continue;
        // Acquire loads keep the second look at the sequence after them.
        ClockBase b{head.clockBaseQpc.load(std::memory_order_acquire), head.clockBaseFrames.load(std::memory_order_acquire),
                    head.clockPpm.load(std::memory_order_acquire)};
        if (head.clockSeq.load(std::memory_order_relaxed) == before) return b;
    }
}

// At +100 ppm a 48000 Hz lane advances 48004.8 frames per second of counter time.
double framesPerTick(double ppm) { return double(kLaneRate) * (1.0 + ppm * 1e-6) / double(kQpcFrequency); }

}  // namespace

double driverFramesAt(const DriverSharedHeader& h, int64_t qpc) {
    ClockBase b = readBase(h);
    return double(b.frames) + double(qpc - b.qpc) * framesPerTick(b.ppm);
}

uint64_t driverPositionAt(const DriverSharedHeader& h, int64_t qpc) {
    double f = std::floor(driverFramesAt(h, qpc));
    // Times before frame 0 give negative frames, which must not reach the unsigned cast.
    return f <= 0 ? 0 : uint64_t(f) * kLaneFrameBytes;
}

int64_t driverQpcAtPosition(const DriverSharedHeader& h, uint64_t position) {
    ClockBase b = readBase(h);
    double frames = double(position / kLaneFrameBytes) - double(b.frames);
    // Rounding up gives a tick at which the frame has been reached, not the one just before it.
    return b.qpc + int64_t(std::ceil(frames / framesPerTick(b.ppm)));
}

void setDriverClockPpm(DriverSharedHeader& h, double ppm) {
    int64_t now = qpcNow();
    int64_t frames = int64_t(std::floor(driverFramesAt(h, now)));
    // Re-base at a whole frame so the position stays continuous.
    ClockBase b = readBase(h);
    // The base moves back to the tick where the old rate reached the whole frame: at frame 1000.6
    // it becomes frame 1000 and its tick, so the 0.6 already elapsed isn't lost.
    int64_t at = b.qpc + int64_t(std::ceil((double(frames) - double(b.frames)) / framesPerTick(b.ppm)));
    h.clockSeq.fetch_add(1, std::memory_order_acq_rel);
    // A reader that picks up one of these release stores also sees the odd sequence before it, so
    // its second look differs and it retries.
    h.clockBaseQpc.store(at, std::memory_order_release);
    h.clockBaseFrames.store(frames, std::memory_order_release);
    h.clockPpm.store(ppm, std::memory_order_release);
    h.clockSeq.fetch_add(1, std::memory_order_release);
}
