// The engine's bus writer: one request per staged chunk, WRITE_BUS_V2 with its
// reply digested into the bus's counters and latency, or WRITE_BUS once the
// control handle is known not to dispatch WRITE_BUS_V2. Mix thread only.
#include "engine/core/outputs/bus_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_thread_state.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"

namespace {

constexpr uint32_t kPathV2 = 0x808;
constexpr uint32_t kPathV1 = 0x801;
constexpr int64_t kAnchorHeadroomBytes = 14592;  // 38 ms of lane bytes
constexpr int64_t kLaneBytesPerMs = 384;
constexpr int64_t kDriverFloorBytes = 768;  // 2 ms

// Increase of a cumulative reply field since the last reply; the whole value
// when the driver restarted its counters or the value went back.
uint64_t cumulativeIncrease(uint64_t now, uint64_t& previous, bool restarted) noexcept {
    uint64_t increase = (restarted || now < previous) ? now : now - previous;
    previous = now;
    return increase;
}

}  // namespace

bool busIoctl(MixThreadState& mix, uint32_t code, void* inBuffer, uint32_t inBytes, void* outBuffer,
              uint32_t outBytes, uint32_t* bytesReturned) noexcept {
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(mix.controlHandle, code, inBuffer, inBytes, outBuffer, outBytes, &returned, nullptr);
    if (bytesReturned) *bytesReturned = returned;
    return ok != FALSE;
}

bool writeBusTimed(MixThreadState& mix, PublishedState& published, int bus, const float* samples,
                   uint32_t payloadBytes, uint64_t stagedSamples, uint32_t frames, bool stamped, uint64_t dueQpc,
                   uint64_t passNowQpc, uint64_t passWakeQpc) noexcept {
    BusHealth& h = published.health.bus[size_t(bus)];
    uint64_t t0 = uint64_t(qpcNow());
    const bool ok =
        writeBus(mix, h, bus, samples, payloadBytes, frames, stamped, dueQpc, passNowQpc, passWakeQpc, &t0);
    const uint64_t t1 = uint64_t(qpcNow());
    const double usPerTick = 1000000.0 / double(mix.mixClock.qpcFrequency > 0 ? mix.mixClock.qpcFrequency : 1);

    const double sinceWakeUs = double(int64_t(t1 - passWakeQpc)) * usPerTick;
    h.writeMaxUs.updateMax(ceilMicros(double(int64_t(t1 - t0)) * usPerTick));
    h.wakeToWriteMaxUs.updateMax(ceilMicros(sinceWakeUs));
    h.chunkAgeMaxUs.updateMax(ceilMicros(double(stagedSamples / 2) * 1000000.0 / 48000.0 + sinceWakeUs));
    if (ok) {
        h.framesWritten.add(payloadBytes / 8);
    } else {
        h.writeFails.add(1);
        published.busWriteFailsTotal.fetch_add(1, std::memory_order_relaxed);
    }
    return ok;
}

bool writeBus(MixThreadState& mix, BusHealth& h, int bus, const float* samples, uint32_t payloadBytes,
              uint32_t frames, bool stamped, uint64_t dueQpc, uint64_t passNowQpc, uint64_t passWakeQpc,
              uint64_t* outRequestQpc) noexcept {
    BusWriterState& busWriter = mix.busWriter;
    BusWriterBus& w = busWriter.buses[size_t(bus)];
    if (mix.busRequestBuffer.size() < size_t(payloadBytes) + sizeof(BusWriteRequest)) {
        h.v2IoFails.add(1);
        return false;
    }
    uint8_t* buffer = mix.busRequestBuffer.data();
    std::memcpy(buffer + sizeof(BusWriteRequest), samples, payloadBytes);
    if (outRequestQpc) *outRequestQpc = uint64_t(qpcNow());

    const uint32_t generation = mix.controlHandleGeneration.load(std::memory_order_relaxed);
    const bool fallBack = busWriter.v2Unsupported && busWriter.fallbackHandle == mix.controlHandle &&
                          busWriter.fallbackGeneration == generation;
    if (!fallBack) {
        BusWriteRequest header{kBusWriteVersion,
                               uint32_t(bus),
                               kLaneRate,
                               kLaneChannels,
                               kLaneBytesPerSample,
                               stamped ? 1u : 0u,
                               frames,
                               payloadBytes,
                               stamped ? dueQpc : 0};
        std::memcpy(buffer, &header, sizeof header);
        BusWriteReply& reply = busWriter.reply;
        std::memset(&reply, 0, sizeof reply);
        reply.status = 0xFFFFFFFFu;
        uint32_t returned = 0;
        SetLastError(0);

        h.v2Attempts.add(1);
        w.busPath = kPathV2;
        if (!busIoctl(mix, WRITE_BUS_V2, buffer, payloadBytes + sizeof(BusWriteRequest), &reply, sizeof reply,
                      &returned)) {
            if (GetLastError() != ERROR_INVALID_FUNCTION) {
                h.v2IoFails.add(1);
                return false;
            }
            busWriter.v2Unsupported = true;
            busWriter.fallbackHandle = mix.controlHandle;
            busWriter.fallbackGeneration = generation;
            busWriter.v2FallbackCount.fetch_add(1, std::memory_order_relaxed);
        } else {
            if (returned != sizeof(BusWriteReply) || reply.version != kBusWriteVersion) {
                h.v2IoFails.add(1);
                return false;
            }
            bool result = false;
            const uint32_t flags = reply.flags;
            const bool dueApplied = (flags & BUS_REPLY_DUE_APPLIED) != 0;
            if (reply.status != BUS_STATUS_ACCEPTED) {
                w.lastRefusal = reply.status;
                h.lastOutcome.set(reply.status);
                if (reply.status == BUS_STATUS_AHEAD_OF_HORIZON) h.aheadOfHorizon.add(1);
                h.notOk.add(1);
            } else {
                result = true;
                h.v2Ok.add(1);
                if (stamped) {
                    h.stampedOk.add(1);
                    if (!dueApplied) h.dueNotApplied.add(1);
                }
                const double frequency = double(mix.mixClock.qpcFrequency > 0 ? mix.mixClock.qpcFrequency : 1);
                const double usSinceWake = double(int64_t(uint64_t(qpcNow()) - passWakeQpc)) * 1000000.0 / frequency;

                const bool restarted = (flags & BUS_REPLY_RESTARTED) != 0;
                if (restarted || w.lastStamped != stamped) {
                    w.anchorDueErrorBytes = 0;
                    w.anchorValid = false;
                }
                if (stamped && dueApplied && (flags & BUS_REPLY_NOT_ANCHOR_MASK) == 0) {
                    w.anchorDueErrorBytes = reply.dueErrorBytes;
                    w.anchorValid = true;
                }

                const int64_t q = int64_t(reply.queuedBytes);
                double latency;
                if (stamped && w.anchorValid)
                    latency = double(std::max(std::max(w.anchorDueErrorBytes, int64_t(0)) + kAnchorHeadroomBytes, q) +
                                     kDriverFloorBytes) /
                              double(kLaneBytesPerMs);
                else if (stamped)
                    latency = double(q + kDriverFloorBytes) / double(kLaneBytesPerMs);
                else
                    latency = double(q + kDriverFloorBytes) / double(kLaneBytesPerMs) +
                              double(payloadBytes / 8) * 1000.0 / 48000.0 + std::max(usSinceWake, 0.0) / 1000.0;
                w.busLatencyMs = float(latency);
                w.busLatencyKnown = true;

                const bool consecutive = w.lastWritePass + 1 == mix.mixClock.passNumber && w.lastStamped == stamped;
                bool late = (flags & BUS_REPLY_LATE) != 0;
                if (!late && (flags & BUS_REPLY_STARVED) != 0) {
                    if (stamped) {
                        const double behind = double(int64_t(passNowQpc - dueQpc)) / frequency * 384000.0 +
                                              usSinceWake * 0.384;
                        late = int64_t(behind) > kAnchorHeadroomBytes;
                    } else {
                        late = consecutive;
                    }
                }
                if (late) h.v2Late.add(1);
                w.lastWritePass = mix.mixClock.passNumber;
                w.lastStamped = stamped;

                if (uint64_t n = cumulativeIncrease(reply.lateDropBytes, w.prevLateDropBytes, restarted))
                    h.lateDropBytes.add(n);
                if (uint64_t n = cumulativeIncrease(reply.aheadDropBytes, w.prevAheadDropBytes, restarted))
                    h.aheadDropBytes.add(n);
                if (uint64_t n = cumulativeIncrease(reply.gapBytes, w.prevGapBytes, restarted)) h.gapBytes.add(n);
                if (uint64_t n = cumulativeIncrease(reply.reanchors, w.prevReanchors, restarted)) h.reanchors.add(n);
            }
            if (flags & BUS_REPLY_SPLICED) h.dueSplice.add(1);
            if (dueApplied) {
                w.dueErrorLast = reply.dueErrorBytes;
                h.dueErrorBytesLast.set(uint64_t(reply.dueErrorBytes));
                h.dueApplied.add(1);
            }
            return result;
        }
    }

    // WRITE_BUS: its header goes in front of the payload where it already lies.
    w.busPath = kPathV1;
    w.busLatencyMs = 0.0f;
    w.busLatencyKnown = false;
    BusWriteRequestV1 v1{uint32_t(bus), kLaneRate, kLaneChannels, kLaneBytesPerSample, 0, payloadBytes};
    std::memcpy(buffer + kBusWriteV1HeaderOffset, &v1, sizeof v1);
    uint32_t returned = 0;
    return busIoctl(mix, WRITE_BUS, buffer + kBusWriteV1HeaderOffset, payloadBytes + sizeof(BusWriteRequestV1), nullptr, 0,
                    &returned);
}
