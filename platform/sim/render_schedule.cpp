#include "platform/sim/render_schedule.h"

#include <algorithm>
#include <cmath>

LONGLONG DeviceClock::qpcAt(uint64_t position) const {
    return baseQpc + static_cast<LONGLONG>(std::llround((double(position) - basePosition) * 1e7 / rate));
}

uint64_t DeviceClock::firstPositionFrom(LONGLONG qpc) const {
    const double estimate = basePosition + double(qpc - baseQpc) * rate / 1e7;
    uint64_t p = estimate <= 0.0 ? 0 : static_cast<uint64_t>(std::ceil(estimate));
    // The estimate is off by rounding at most: settle it on qpcAt itself, so
    // the client's count and the device's agree to the frame.
    while (p > 0 && qpcAt(p - 1) >= qpc) --p;
    while (qpcAt(p) < qpc) ++p;
    return p;
}

void RenderSchedule::noteRelease(LONGLONG qpc, uint64_t writtenAfter) {
    const uint64_t h = markHead.load(std::memory_order_relaxed);
    if (h - markTail.load(std::memory_order_acquire) >= kMarks) {
        // A device so far behind that the marks ran out: the newest mark
        // takes these frames at the later time, so none plays before it is
        // released (should the device have passed that mark already, they
        // play from the next release on).
        Release& last = marks[(h - 1) % kMarks];
        last.written.store(writtenAfter, std::memory_order_relaxed);
        last.qpc.store(qpc, std::memory_order_release);
        return;
    }
    Release& m = marks[h % kMarks];
    m.qpc.store(qpc, std::memory_order_relaxed);
    m.written.store(writtenAfter, std::memory_order_relaxed);
    markHead.store(h + 1, std::memory_order_release);
}

double RenderSchedule::heardBefore(LONGLONG now, double framesPerTick) const {
    for (;;) {
        const uint32_t v = version.load(std::memory_order_acquire);
        if (v & 1u) continue;
        const bool playing = started.load(std::memory_order_acquire);
        double heard = double(taken.load(std::memory_order_acquire));
        uint64_t available = released.load(std::memory_order_acquire);
        uint64_t tail = markTail.load(std::memory_order_acquire);
        uint64_t s = std::max(boundary.load(std::memory_order_acquire), from.load(std::memory_order_acquire));
        const DeviceClock clock{basePosition.load(std::memory_order_acquire), baseQpc.load(std::memory_order_acquire),
                                rate.load(std::memory_order_acquire)};
        if (version.load(std::memory_order_relaxed) != v) continue;
        if (!playing) return heard;
        // The device plays one frame per position from s up to the last one
        // before now; each takes a frame while one is released and unheard.
        const uint64_t head = markHead.load(std::memory_order_acquire);
        const uint64_t end = clock.firstPositionFrom(now);
        for (;;) {
            while (tail < head && clock.firstPositionFrom(marks[tail % kMarks].qpc.load(std::memory_order_acquire)) <= s) {
                available = marks[tail % kMarks].written.load(std::memory_order_relaxed);
                ++tail;
            }
            if (s >= end) break;
            uint64_t until = end;
            if (tail < head)
                until = std::min(end, clock.firstPositionFrom(marks[tail % kMarks].qpc.load(std::memory_order_acquire)));
            heard = std::min(heard + double(until - s) * framesPerTick, std::max(heard, double(available)));
            s = until;
        }
        return heard;
    }
}

void RenderSchedule::writeBegin() {
    // Every store up to writeEnd is a release, so a reader that sees any of
    // them also sees this odd version and retries.
    version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void RenderSchedule::writeEnd() { version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

void RenderSchedule::storeClock(const DeviceClock& clock) {
    basePosition.store(clock.basePosition, std::memory_order_release);
    baseQpc.store(clock.baseQpc, std::memory_order_release);
    rate.store(clock.rate, std::memory_order_release);
}

void RenderSchedule::start(uint64_t position, const DeviceClock& clock, uint64_t heard) {
    writeBegin();
    storeClock(clock);
    taken.store(heard, std::memory_order_release);
    boundary.store(position, std::memory_order_release);
    from.store(position, std::memory_order_release);
    started.store(true, std::memory_order_release);
    writeEnd();
}

void RenderSchedule::stop(uint64_t heard) {
    writeBegin();
    taken.store(heard, std::memory_order_release);
    started.store(false, std::memory_order_release);
    writeEnd();
}

uint64_t RenderSchedule::releasedBy(uint64_t position, const DeviceClock& clock) {
    // The device's own cursor; clients see it move only with the counts it
    // belongs to, at the next publish.
    const uint64_t head = markHead.load(std::memory_order_acquire);
    const LONGLONG at = clock.qpcAt(position);
    while (cursorTail < head && marks[cursorTail % kMarks].qpc.load(std::memory_order_acquire) <= at) {
        cursorReleased = marks[cursorTail % kMarks].written.load(std::memory_order_relaxed);
        ++cursorTail;
    }
    return cursorReleased;
}

void RenderSchedule::publish(uint64_t until, const DeviceClock& clock, uint64_t heard) {
    writeBegin();
    storeClock(clock);
    taken.store(heard, std::memory_order_release);
    boundary.store(until, std::memory_order_release);
    released.store(cursorReleased, std::memory_order_release);
    markTail.store(cursorTail, std::memory_order_release);
    writeEnd();
}

void RenderSchedule::reset(uint64_t written) {
    writeBegin();
    cursorTail = markHead.load(std::memory_order_acquire);
    cursorReleased = written;
    taken.store(written, std::memory_order_release);
    released.store(written, std::memory_order_release);
    markTail.store(cursorTail, std::memory_order_release);
    writeEnd();
}
