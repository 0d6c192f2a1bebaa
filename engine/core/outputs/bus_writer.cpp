// The engine's bus writer: one request per staged chunk, WRITE_BUS_V2 with its
// reply digested into the bus's counters and latency, or WRITE_BUS once the
// control handle is known not to dispatch WRITE_BUS_V2. Mix thread only.
#include "engine/core/outputs/bus_writer.h"

#include <algorithm>
#include <cstring>

#include "platform/win/clock.h"
#include "platform/win/device_io.h"

namespace {

// BusWriterBus::busPath: the function number of the request a bus last went out with.
constexpr uint32_t kPathV2 = 0x808;
constexpr uint32_t kPathV1 = 0x801;

constexpr double kMicrosPerSecond = 1000000.0;
constexpr double kMillisPerSecond = 1000.0;
constexpr double kMicrosPerMilli = 1000.0;

// Lane bytes (48000 Hz stereo float, 8 bytes a frame) per second, per
// microsecond and per millisecond: 384000, 0.384 and 384. The driver reports
// its queue and due errors in lane bytes; these turn times into the same unit.
constexpr double kLaneBytesPerSecond = double(kLaneRate * kLaneFrameBytes);
constexpr double kLaneBytesPerMicro = kLaneBytesPerSecond / kMicrosPerSecond;
constexpr int64_t kLaneBytesPerMs = kLaneRate * kLaneFrameBytes / 1000;
static_assert(kLaneBytesPerSecond == 384000.0 && kLaneBytesPerMicro == 0.384 && kLaneBytesPerMs == 384);

// The driver plays a stamped write 38 ms after its due time (its presentation
// delay): a stamped bus's latency figure counts at least that much, and a
// starved stamped write whose due time lay further behind could not be placed
// on time.
constexpr int64_t kPresentationDelayBytes = 38 * kLaneBytesPerMs;
// What the latency figure counts for the driver beyond a queue it reports: 2 ms.
constexpr int64_t kDriverFloorBytes = 2 * kLaneBytesPerMs;
static_assert(kPresentationDelayBytes == 14592 && kDriverFloorBytes == 768);

// The reply's status before the call: a reply the driver did not fill reads as
// a refusal, never as accepted (0).
constexpr uint32_t kUnansweredStatus = 0xFFFFFFFFu;

double ticksPerSecond(int64_t qpcFrequency) noexcept { return double(qpcFrequency > 0 ? qpcFrequency : 1); }

double microsFromTicks(int64_t ticks, int64_t qpcFrequency) noexcept {
    return double(ticks) * kMicrosPerSecond / ticksPerSecond(qpcFrequency);
}

double laneFramesToMicros(uint64_t frames) noexcept { return double(frames) * kMicrosPerSecond / double(kLaneRate); }
double laneFramesToMs(uint64_t frames) noexcept { return double(frames) * kMillisPerSecond / double(kLaneRate); }

// Increase of a cumulative reply field since the last reply; the whole value
// when the driver restarted its counters or the value went back.
uint64_t cumulativeIncrease(uint64_t now, uint64_t& previous, bool restarted) noexcept {
    uint64_t increase = (restarted || now < previous) ? now : now - previous;
    previous = now;
    return increase;
}

void addIncrease(MirroredCounter& counter, uint64_t now, uint64_t& previous, bool restarted) noexcept {
    if (uint64_t n = cumulativeIncrease(now, previous, restarted)) counter.add(n);
}

// ---- Building and sending the request ----

// The fall-back holds for the handle it was learned on, under its generation:
// a handle opened again may dispatch WRITE_BUS_V2.
bool fallBackLearned(const BusWriteLink& link) noexcept {
    const BusWriterState& writer = link.writer;
    return writer.v2Unsupported && writer.fallbackHandle == link.control &&
           writer.fallbackGeneration == link.controlGeneration;
}

void learnFallBack(BusWriteLink& link) noexcept {
    BusWriterState& writer = link.writer;
    writer.v2Unsupported = true;
    writer.fallbackHandle = link.control;
    writer.fallbackGeneration = link.controlGeneration;
    writer.v2FallbackCount.fetch_add(1, std::memory_order_relaxed);
}

enum class V2Outcome { replied, unsupported, failed };

// Sends the chunk as WRITE_BUS_V2, its header in front of the payload; the
// reply lands in the writer's reply record. A reply of the wrong length or
// version is a failure.
V2Outcome sendV2(BusWriteLink& link, const BusWrite& write) noexcept {
    uint8_t* request = link.requestBuffer.data();
    const BusWriteRequest header{kBusWriteVersion,
                                 write.bus,
                                 kLaneRate,
                                 kLaneChannels,
                                 kLaneBytesPerSample,
                                 write.stamped ? 1u : 0u,
                                 write.frames,
                                 write.payloadBytes,
                                 write.stamped ? write.dueQpc : 0};
    std::memcpy(request, &header, sizeof header);
    BusWriteReply& reply = link.writer.reply;
    std::memset(&reply, 0, sizeof reply);
    reply.status = kUnansweredStatus;
    uint32_t returned = 0;
    SetLastError(0);

    link.health[write.bus].v2Attempts.add(1);
    link.writer.buses[write.bus].busPath = kPathV2;
    if (!busIoctl(link.control, WRITE_BUS_V2, request, write.payloadBytes + sizeof(BusWriteRequest), &reply,
                  sizeof reply, &returned))
        return GetLastError() == ERROR_INVALID_FUNCTION ? V2Outcome::unsupported : V2Outcome::failed;
    const bool wellFormed = returned == sizeof(BusWriteReply) && reply.version == kBusWriteVersion;
    return wellFormed ? V2Outcome::replied : V2Outcome::failed;
}

// WRITE_BUS: its header goes in front of the payload where it already lies.
// The driver tells nothing back, so the bus's latency is unknown.
bool sendV1(BusWriteLink& link, const BusWrite& write) noexcept {
    BusWriterBus& bus = link.writer.buses[write.bus];
    bus.busPath = kPathV1;
    bus.busLatencyMs = 0.0f;
    bus.busLatencyKnown = false;
    const BusWriteRequestV1 header{write.bus, kLaneRate, kLaneChannels, kLaneBytesPerSample, 0, write.payloadBytes};
    uint8_t* request = link.requestBuffer.data() + kBusWriteV1HeaderOffset;
    std::memcpy(request, &header, sizeof header);
    return busIoctl(link.control, WRITE_BUS, request, write.payloadBytes + sizeof(BusWriteRequestV1), nullptr, 0,
                    nullptr);
}

// ---- Digesting the reply ----

void countRefusal(BusWriterBus& bus, BusHealth& health, uint32_t status) noexcept {
    bus.lastRefusal = status;
    health.lastOutcome.set(status);
    if (status == BUS_STATUS_AHEAD_OF_HORIZON) health.aheadOfHorizon.add(1);
    health.notOk.add(1);
}

// The anchor is the due error of the last stamped write the driver placed
// cleanly at its due time; a restart or a switch between stamped and
// unstamped writes drops it.
void moveLatencyAnchor(BusWriterBus& bus, bool stamped, const BusWriteReply& reply) noexcept {
    if ((reply.flags & BUS_REPLY_RESTARTED) != 0 || bus.lastStamped != stamped) {
        bus.anchorDueErrorBytes = 0;
        bus.anchorValid = false;
    }
    if (stamped && (reply.flags & BUS_REPLY_DUE_APPLIED) != 0 && (reply.flags & BUS_REPLY_NOT_ANCHOR_MASK) == 0) {
        bus.anchorDueErrorBytes = reply.dueErrorBytes;
        bus.anchorValid = true;
    }
}

// The driver's part of the bus's latency: its queue, or for an anchored
// stamped bus the presentation delay past the anchor's lateness when that is
// longer; an unstamped chunk also waited its own length and the time since the
// pass woke. An anchored write plays exactly the presentation delay after the
// time it was placed at, so no floor is added there: with it the figure read
// 2 ms more than the driver plays.
double driverLatencyMs(const BusWriterBus& bus, const BusWrite& write, int64_t queuedBytes,
                       double usSinceWake) noexcept {
    if (write.stamped && bus.anchorValid) {
        const int64_t anchored = std::max(bus.anchorDueErrorBytes, int64_t(0)) + kPresentationDelayBytes;
        return double(std::max(anchored, queuedBytes)) / double(kLaneBytesPerMs);
    }
    const double queuedMs = double(queuedBytes + kDriverFloorBytes) / double(kLaneBytesPerMs);
    if (write.stamped) return queuedMs;
    return queuedMs + laneFramesToMs(write.payloadBytes / kLaneFrameBytes) +
           std::max(usSinceWake, 0.0) / kMicrosPerMilli;
}

// How far, in lane bytes, the chunk's due time lay behind when the reply came.
double laneBytesBehindDue(const BusWriteLink& link, const BusWrite& write, double usSinceWake) noexcept {
    const double secondsBehind = double(int64_t(write.passNowQpc - write.dueQpc)) / ticksPerSecond(link.qpcFrequency);
    return secondsBehind * kLaneBytesPerSecond +
           usSinceWake * kLaneBytesPerMicro;
}

// LATE is the driver's word. STARVED (its queue ran dry before this write)
// makes a stamped write late when its due time lay further behind than the
// presentation delay covers, and an unstamped one when it follows the
// previous pass's unstamped write.
bool wasLate(const BusWriteLink& link, const BusWriterBus& bus, const BusWrite& write, uint32_t flags,
             double usSinceWake) noexcept {
    if ((flags & BUS_REPLY_LATE) != 0) return true;
    if ((flags & BUS_REPLY_STARVED) == 0) return false;
    if (write.stamped) return int64_t(laneBytesBehindDue(link, write, usSinceWake)) > kPresentationDelayBytes;
    return bus.lastWritePass + 1 == link.passNumber && bus.lastStamped == write.stamped;
}

void addDriverCounts(BusWriterBus& bus, BusHealth& health, const BusWriteReply& reply) noexcept {
    const bool restarted = (reply.flags & BUS_REPLY_RESTARTED) != 0;
    addIncrease(health.lateDropBytes, reply.lateDropBytes, bus.prevLateDropBytes, restarted);
    addIncrease(health.aheadDropBytes, reply.aheadDropBytes, bus.prevAheadDropBytes, restarted);
    addIncrease(health.gapBytes, reply.gapBytes, bus.prevGapBytes, restarted);
    addIncrease(health.reanchors, reply.reanchors, bus.prevReanchors, restarted);
}

void digestAcceptance(BusWriteLink& link, const BusWrite& write, const BusWriteReply& reply) noexcept {
    BusWriterBus& bus = link.writer.buses[write.bus];
    BusHealth& health = link.health[write.bus];
    health.v2Ok.add(1);
    if (write.stamped) {
        health.stampedOk.add(1);
        if ((reply.flags & BUS_REPLY_DUE_APPLIED) == 0) health.dueNotApplied.add(1);
    }
    const double usSinceWake = microsFromTicks(int64_t(uint64_t(qpcNow()) - write.passWakeQpc), link.qpcFrequency);
    moveLatencyAnchor(bus, write.stamped, reply);
    bus.busLatencyMs = float(driverLatencyMs(bus, write, int64_t(reply.queuedBytes), usSinceWake));
    bus.busLatencyKnown = true;
    if (wasLate(link, bus, write, reply.flags, usSinceWake)) health.v2Late.add(1);
    bus.lastWritePass = link.passNumber;
    bus.lastStamped = write.stamped;
    addDriverCounts(bus, health, reply);
}

// Returns whether the driver accepted the write.
bool digestReply(BusWriteLink& link, const BusWrite& write) noexcept {
    const BusWriteReply& reply = link.writer.reply;
    BusWriterBus& bus = link.writer.buses[write.bus];
    BusHealth& health = link.health[write.bus];
    const bool accepted = reply.status == BUS_STATUS_ACCEPTED;
    if (accepted)
        digestAcceptance(link, write, reply);
    else
        countRefusal(bus, health, reply.status);
    if ((reply.flags & BUS_REPLY_SPLICED) != 0) health.dueSplice.add(1);
    if ((reply.flags & BUS_REPLY_DUE_APPLIED) != 0) {
        bus.dueErrorLast = reply.dueErrorBytes;
        health.dueErrorBytesLast.set(uint64_t(reply.dueErrorBytes));
        health.dueApplied.add(1);
    }
    return accepted;
}

// ---- Timing statistics ----

void noteWriteTimes(const BusWriteLink& link, const BusWrite& write, uint64_t requestQpc, uint64_t doneQpc) noexcept {
    BusHealth& health = link.health[write.bus];
    const double sinceWakeUs = microsFromTicks(int64_t(doneQpc - write.passWakeQpc), link.qpcFrequency);
    const double stagedUs = laneFramesToMicros(write.stagedSamples / kLaneChannels);
    health.writeMaxUs.updateMax(ceilMicros(microsFromTicks(int64_t(doneQpc - requestQpc), link.qpcFrequency)));
    health.wakeToWriteMaxUs.updateMax(ceilMicros(sinceWakeUs));
    health.chunkAgeMaxUs.updateMax(ceilMicros(stagedUs + sinceWakeUs));
}

}  // namespace

bool busIoctl(HANDLE control, uint32_t code, void* inBuffer, uint32_t inBytes, void* outBuffer, uint32_t outBytes,
              uint32_t* bytesReturned) noexcept {
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(control, code, inBuffer, inBytes, outBuffer, outBytes, &returned, nullptr);
    if (bytesReturned) *bytesReturned = returned;
    return ok != FALSE;
}

bool writeBus(BusWriteLink& link, const BusWrite& write, uint64_t* requestQpc) noexcept {
    BusHealth& health = link.health[write.bus];
    if (link.requestBuffer.size() < size_t(write.payloadBytes) + sizeof(BusWriteRequest)) {
        health.v2IoFails.add(1);
        return false;
    }
    std::memcpy(link.requestBuffer.data() + sizeof(BusWriteRequest), write.samples, write.payloadBytes);
    if (requestQpc) *requestQpc = uint64_t(qpcNow());
    if (!fallBackLearned(link)) {
        switch (sendV2(link, write)) {
            case V2Outcome::replied:
                return digestReply(link, write);
            case V2Outcome::failed:
                health.v2IoFails.add(1);
                return false;
            case V2Outcome::unsupported:
                learnFallBack(link);
                break;
        }
    }
    return sendV1(link, write);
}

bool writeBusTimed(BusWriteLink& link, const BusWrite& write) noexcept {
    uint64_t requestQpc = uint64_t(qpcNow());
    const bool ok = writeBus(link, write, &requestQpc);
    noteWriteTimes(link, write, requestQpc, uint64_t(qpcNow()));
    BusHealth& health = link.health[write.bus];
    if (ok) {
        health.framesWritten.add(write.payloadBytes / kLaneFrameBytes);
    } else {
        health.writeFails.add(1);
        link.writer.busWriteFailsTotal.fetch_add(1, std::memory_order_relaxed);
    }
    return ok;
}
