/*
 * Places stereo float audio in a shared ring and reads it back, with the driver clock deciding how
 * much of it has been heard. Both placing calls end in place, which picks a position, resamples if
 * needed, clears any gap, copies the frames and only then publishes the new writeEnd. Reads take
 * the same lock, cap the end of real audio at the clock and give silence beyond it. Byte positions
 * keep growing and become ring offsets by masking with capacity - 1, so the capacity must be a
 * power of two.
 */
#include "platform/sim/lane.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/sim/driver_clock.h"
#include "platform/win/clock.h"

namespace {

// A stamped write within this distance of the queued audio's end continues it
// without a seam; the difference is reported as the placement error.
constexpr int64_t kContinuityToleranceBytes = 384;  // 1 ms

// Lane memory is read and written by several processes at once; word-sized
// relaxed atomics keep those accesses well defined (positions are multiples of
// 4 except for misbehaving readers, which get plain copies).
void loadWords(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
    // ORing the address with the length tests both for 4-byte alignment at once.
    if ((reinterpret_cast<uintptr_t>(src) | bytes) % 4 != 0) {
        std::memcpy(dst, src, bytes);
        return;
    }
    for (uint64_t i = 0; i < bytes; i += 4) {
        uint32_t w = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(src + i)))
                         .load(std::memory_order_relaxed);
        std::memcpy(dst + i, &w, 4);
    }
}

// A null src stores zeros, which is how zeroRange clears the ring through the same atomic path.
void storeWords(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
    if ((reinterpret_cast<uintptr_t>(dst) | bytes) % 4 != 0) {
        if (src) std::memcpy(dst, src, bytes);
        else std::memset(dst, 0, bytes);
        return;
    }
    for (uint64_t i = 0; i < bytes; i += 4) {
        uint32_t w = 0;
        if (src) std::memcpy(&w, src + i, 4);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(dst + i)).store(w, std::memory_order_relaxed);
    }
}

}  // namespace

Lane::Lane(DriverMapping& m, uint32_t index)
    : mapping(m), meta(m.lane(index)), data(m.laneData(index)), capacity(m.laneCapacity()) {}

uint64_t Lane::writePosition(int64_t qpc) const { return driverPositionAt(mapping.header(), qpc); }

uint64_t Lane::retainedBytes(int64_t qpc) const {
    uint64_t w = writePosition(qpc);
    uint64_t r = mapping.header().retentionBytes;
    return w < r ? w : r;
}

// Zero once the clock has passed writeEnd; the comparison comes first because the unsigned
// difference would wrap.
uint64_t Lane::queuedBytes(int64_t qpc) const {
    uint64_t c = writePosition(qpc);
    uint64_t e = meta.writeEnd.load(std::memory_order_acquire);
    return e > c ? e - c : 0;
}

// Bytes at or past end come out as zeros, because the ring there may still hold audio from an
// earlier lap. Position 1000, end 1200 and 512 bytes give 200 real bytes and 312 zeros.
void Lane::copyOut(uint64_t position, uint8_t* dst, uint64_t bytes, uint64_t end) const {
    uint64_t real = position >= end ? 0 : (end - position < bytes ? end - position : bytes);
    uint64_t done = 0;
    while (done < real) {
        uint64_t at = (position + done) & (capacity - 1);
        // Each pass stops at the ring's edge: with capacity 4096, 200 bytes from offset 4000 are
        // copied as 96 and then 104 from offset 0.
        uint64_t n = capacity - at < real - done ? capacity - at : real - done;
        loadWords(dst + done, data + at, n);
        done += n;
    }
    if (real < bytes) std::memset(dst + real, 0, bytes - real);
}

void Lane::copyIn(uint64_t position, const float* frames, uint64_t bytes) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(frames);
    uint64_t done = 0;
    while (done < bytes) {
        uint64_t at = (position + done) & (capacity - 1);
        uint64_t n = capacity - at < bytes - done ? capacity - at : bytes - done;
        storeWords(data + at, src + done, n);
        done += n;
    }
}

void Lane::zeroRange(uint64_t from, uint64_t to) {
    while (from < to) {
        uint64_t at = from & (capacity - 1);
        uint64_t n = capacity - at < to - from ? capacity - at : to - from;
        storeWords(data + at, nullptr, n);
        from += n;
    }
}

// Silence for a sample not wholly placed before end. No split is needed at the ring's edge, since
// a 4-byte sample starts on a multiple of 4.
float Lane::sampleAt(uint64_t frame, int channel, uint64_t end) const {
    uint64_t pos = frame * kLaneFrameBytes + uint64_t(channel) * 4;
    if (pos + 4 > end) return 0.0f;
    float v;
    loadWords(reinterpret_cast<uint8_t*>(&v), data + (pos & (capacity - 1)), 4);
    return v;
}

LaneReadOutcome Lane::read(uint64_t position, uint32_t rate, uint8_t* payload, uint32_t payloadBytes, int64_t qpc,
                           ResampleCursor* cursor) const {
    lockWriter();
    const LaneReadOutcome out = readLocked(position, rate, payload, payloadBytes, qpc, cursor);
    unlockWriter();
    return out;
}

LaneReadOutcome Lane::readLocked(uint64_t position, uint32_t rate, uint8_t* payload, uint32_t payloadBytes,
                                 int64_t qpc, ResampleCursor* cursor) const {
    uint64_t w = writePosition(qpc);
    uint64_t end = meta.writeEnd.load(std::memory_order_acquire);
    if (end > w) end = w;  // audio queued ahead of the clock is not heard yet
    LaneReadOutcome out;
    if (position == kLaneWritePosition) {
        out.position = w;
        return out;
    }
    uint64_t retention = mapping.header().retentionBytes;
    uint64_t oldest = w > retention ? w - retention : 0;
    // A reader at or past the clock keeps its position and gets nothing. A resampling read can
    // leave it there: with 5 frames available and a step of 6, one frame is produced and the
    // position moves 6 frames on.
    if (position >= w) {
        out.position = position;
        return out;
    }
    // Remembered because a reader that was moved no longer continues its earlier read, so its
    // saved phase must not be used.
    bool skipped = position < oldest;
    if (skipped) position = oldest;
    if (rate == kLaneRate || rate == 0) {
        // Counted up to the clock, not up to end, so a stretch where writers fell behind is
        // delivered as silence and the reader keeps pace.
        uint64_t avail = w - position;
        uint32_t n = uint32_t(avail < payloadBytes ? avail : payloadBytes);
        n -= n % kLaneFrameBytes;
        copyOut(position, payload, n, end);
        out.position = position + n;
        out.deliveredBytes = n;
        return out;
    }
    // Another rate: linear interpolation over the lane, continuing the
    // fractional phase of a reader that reads on from where it stopped.
    double step = double(kLaneRate) / double(rate);
    double phase = 0.0;
    // The phase is reused only if the reader returns to the exact position and rate the cursor
    // recorded; otherwise interpolation starts on a whole frame.
    if (cursor && !skipped && cursor->position == position && cursor->rate == rate) phase = cursor->phase;
    uint64_t firstFrame = position / kLaneFrameBytes;
    uint64_t availFrames = (w - position) / kLaneFrameBytes;
    uint32_t want = payloadBytes / kLaneFrameBytes;
    uint32_t produced = 0;
    float* dst = reinterpret_cast<float*>(payload);
    // At rate 24000 the step is 2, so with 5 frames available outputs come from frames 0 and 2.
    // Frame 4 waits for the next read because its right-hand neighbour is not there yet.
    while (produced < want) {
        double at = phase + produced * step;
        uint64_t i = uint64_t(at);
        if (i + 1 >= availFrames) break;  // needs the frame after it
        double g = at - double(i);
        for (int c = 0; c < 2; ++c) {
            float a = sampleAt(firstFrame + i, c, end), b = sampleAt(firstFrame + i + 1, c, end);
            dst[2 * produced + c] = float(a + (b - a) * g);
        }
        ++produced;
    }
    // The rest of the payload is cleared, but deliveredBytes counts only the frames produced.
    std::memset(payload + produced * kLaneFrameBytes, 0, payloadBytes - produced * kLaneFrameBytes);
    // Whole frames move the position and the fraction goes to the cursor. At rate 32000 the step
    // is 1.5, so three frames from phase 0 reach 4.5: the position moves 4 frames and phase 0.5 is
    // kept.
    double next = phase + produced * step;
    uint64_t consumed = uint64_t(next);
    out.position = position + consumed * kLaneFrameBytes;
    out.deliveredBytes = produced * kLaneFrameBytes;
    if (cursor) *cursor = ResampleCursor{out.position, rate, next - double(consumed)};
    return out;
}

// EOWNERDEAD means the previous owner died holding the lock, and this caller now has it. Without
// pthread_mutex_consistent, unlocking would leave the mutex unusable for every process.
void Lane::lockWriter() const {
    if (pthread_mutex_lock(&meta.writerLock) == EOWNERDEAD) pthread_mutex_consistent(&meta.writerLock);
}

void Lane::unlockWriter() const { pthread_mutex_unlock(&meta.writerLock); }

// Turns the due time into a byte position on the driver clock plus the presentation delay. It is
// still fractional here; place rounds it to a whole frame.
PlaceOutcome Lane::placeStamped(const float* frames, uint32_t frameCount, uint32_t rate, int64_t dueQpc, int64_t qpc) {
    double duePos = driverFramesAt(mapping.header(), dueQpc) * kLaneFrameBytes +
                    double(mapping.header().presentationDelayBytes.load(std::memory_order_relaxed));
    return place(frames, frameCount, rate, qpc, true, duePos);
}

PlaceOutcome Lane::append(const float* frames, uint32_t frameCount, uint32_t rate, int64_t qpc) {
    return place(frames, frameCount, rate, qpc, false, 0.0);
}

// Positions are signed in here so that differences such as due - e or c - retention can go
// negative. Each return path has to release the lock itself.
PlaceOutcome Lane::place(const float* in, uint32_t inFrames, uint32_t rate, int64_t qpc, bool stamped, double duePos) {
    lockWriter();
    PlaceOutcome r;
    // The clock as it is now, under the lock: a reader that came in while
    // this writer waited has been given silence up to its own reading of
    // the clock, and what is placed here must not land behind that.
    const int64_t c = int64_t(writePosition(std::max(qpc, qpcNow())));
    const int64_t e = int64_t(meta.writeEnd.load(std::memory_order_relaxed));
    const int64_t horizon = int64_t(mapping.header().horizonBytes.load());
    const int64_t retention = int64_t(mapping.header().retentionBytes);
    if (e < c) r.flags |= BUS_REPLY_STARVED;

    // Frames this write becomes at the lane rate (and the resampler's state for it).
    bool resample = rate != kLaneRate && rate != 0;
    // Input frames per output frame, the inverse of the step in readLocked: 24000 Hz gives 0.5.
    double step = resample ? double(rate) / double(kLaneRate) : 1.0;
    uint32_t outFrames = inFrames;
    int64_t due = 0;
    if (stamped) due = int64_t(std::llround(duePos / kLaneFrameBytes)) * kLaneFrameBytes;

    // Where it goes.
    int64_t p;
    int64_t skipBytes = 0;
    if (stamped) {
        // Refused whole, before anything is written or counted. Only the start is tested, so an
        // accepted stamped block may run past the horizon.
        if (due > c + horizon) {
            unlockWriter();
            r.status = BUS_STATUS_AHEAD_OF_HORIZON;
            r.queuedBytes = uint64_t(e > c ? e - c : 0);
            return r;
        }
        // With e = 96000 and due = 96200 the block goes to 96000 and reports an error of -200. A
        // queue that has run dry (e < c) cannot be continued, as its end is already in the past.
        if (e >= c && std::llabs(due - e) <= kContinuityToleranceBytes) {
            p = e;
        } else {
            p = due;
            if (p < c) {
                // Only the part already behind the clock is cut, so the remaining frames still
                // land at their due time.
                skipBytes = c - p;
                p = c;
                r.flags |= BUS_REPLY_LATE;
            }
        }
    } else {
        p = e > c ? e : c;
    }
    bool continues = resample && meta.inRate == rate && int64_t(meta.inContinuesAt) == p && skipBytes == 0;
    double phase = continues ? meta.inPhase : 0.0;
    float last[2] = {continues ? meta.inLast[0] : (inFrames ? in[0] : 0.0f),
                     continues ? meta.inLast[1] : (inFrames ? in[1] : 0.0f)};
    // Counts the outputs that fall at or before the last input frame. Four frames at 24000 Hz from
    // phase 0 give 3 / 0.5 + 1 = 7.
    if (resample) outFrames = phase > double(inFrames) - 1.0 ? 0 : uint32_t((double(inFrames) - 1.0 - phase) / step) + 1;
    int64_t len = int64_t(outFrames) * kLaneFrameBytes;

    // Nothing is left to place, so writeEnd and the resampler state stay as they were. An empty
    // block also ends here (0 >= 0) and is not reported as late.
    if (skipBytes >= len) {
        meta.lateDropBytes.fetch_add(uint64_t(len));
        if (len == 0) r.flags &= ~BUS_REPLY_LATE;
        unlockWriter();
        r.queuedBytes = uint64_t(e > c ? e - c : 0);
        return r;
    }
    if (skipBytes) meta.lateDropBytes.fetch_add(uint64_t(skipBytes));
    int64_t placeLen = len - skipBytes;
    // An append is trimmed at its tail, not refused: with the limit at 10000, 800 bytes at 9600
    // keep 400 and count 400 as dropped.
    if (!stamped && p + placeLen > c + horizon) {
        int64_t keep = c + horizon > p ? c + horizon - p : 0;
        meta.aheadDropBytes.fetch_add(uint64_t(placeLen - keep));
        placeLen = keep;
    }
    if (stamped) {
        r.flags |= BUS_REPLY_DUE_APPLIED;
        // Adding the skipped part back gives where the first frame belonged, so a late block
        // reports 0 and only a block joined to the queue's end can show an error.
        r.dueErrorBytes = (p - skipBytes) - due;
        if (p < e) {
            r.flags |= BUS_REPLY_SPLICED;
            meta.reanchors.fetch_add(1);
        } else if (p > e && e >= c) {
            // Leaving a hole after a live queue counts as a re-anchor; starting again after the
            // queue ran dry does not.
            meta.reanchors.fetch_add(1);
        }
    }
    // Clears from the old end up to p so that stale audio is not heard, but no further back than
    // readers can reach. Only the part beyond both clock and queue counts as gap.
    int64_t filledTo = e > c - retention ? e : c - retention;
    if (p > filledTo) {
        zeroRange(uint64_t(filledTo), uint64_t(p));
        int64_t queuedEnd = e > c ? e : c;
        if (p > queuedEnd) meta.gapBytes.fetch_add(uint64_t(p - queuedEnd));
    }

    // Copy (or resample) into the ring, skipping the late frames.
    uint64_t skipFrames = uint64_t(skipBytes) / kLaneFrameBytes;
    uint64_t placeFrames = uint64_t(placeLen) / kLaneFrameBytes;
    if (!resample) {
        copyIn(uint64_t(p), in + 2 * skipFrames, placeFrames * kLaneFrameBytes);
    } else {
        for (uint64_t k = 0; k < placeFrames; ++k) {
            // Late output frames still advance the phase, so the first frame kept is the one due
            // at p.
            double at = phase + double(k + skipFrames) * step;
            int64_t i = int64_t(std::floor(at));
            double g = at - double(i);
            float frame[2];
            for (int ch = 0; ch < 2; ++ch) {
                // A negative index lies between the previous block's last frame and this block's
                // first, which is what inLast is kept for.
                float a = i < 0 ? last[ch] : in[2 * i + ch];
                float b = i + 1 < int64_t(inFrames) ? in[2 * (i + 1) + ch] : a;
                frame[ch] = float(a + (b - a) * g);
            }
            copyIn(uint64_t(p) + k * kLaneFrameBytes, frame, kLaneFrameBytes);
        }
        meta.inRate = rate;
        // Rebased to the next block's first frame. In the 24000 Hz example 7 * 0.5 - 4 = -0.5,
        // halfway between the two blocks.
        meta.inPhase = phase + double(outFrames) * step - double(inFrames);
        if (inFrames) {
            meta.inLast[0] = in[2 * (inFrames - 1)];
            meta.inLast[1] = in[2 * (inFrames - 1) + 1];
        }
    }
    int64_t newEnd = p + placeLen;
    meta.inContinuesAt = uint64_t(newEnd);
    meta.bytesPlaced.fetch_add(uint64_t(placeLen));
    // Stored last with release, so a caller of queuedBytes, which takes no lock, sees the end only
    // after the audio. After a splice it may be lower than before, which cuts off the rest of the
    // older queue.
    meta.writeEnd.store(uint64_t(newEnd), std::memory_order_release);
    unlockWriter();
    r.queuedBytes = uint64_t(newEnd > c ? newEnd - c : 0);
    return r;
}

// bytesPlaced and the positions run on. The epoch changes with each restart, which tells a fresh
// count from a continued one.
void Lane::restartCounters() {
    lockWriter();
    meta.lateDropBytes = 0;
    meta.aheadDropBytes = 0;
    meta.gapBytes = 0;
    meta.reanchors = 0;
    meta.counterEpoch.fetch_add(1);
    unlockWriter();
}
