/*
 * Feeds a channel from the driver's source lane: each pass asks for one chunk at the lane's byte
 * position, resamples it and appends it to the stream's pending buffer. pullBusSource sizes the
 * chunk, gathers the context and calls readBusSourceLane, which anchors the lane first when it is
 * not anchored. The lane's position, anchor flag and drift state carry over between passes, so the
 * steps must keep their order: position stored, then drift steered from the backlog, then the
 * resampler run. A failed read or an empty delivery appends nothing.
 */
#include "engine/core/channels/bus_source_pull.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bus_protocol.h"
#include "engine/core/channels/channel_input_step.h"
#include "engine/core/channels/follower_channels.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/devices/device_hand_over.h"
#include "engine/devices/stream_state.h"
#include "platform/win/device_io.h"

namespace {

constexpr double kDriftGain = 0.05;
constexpr double kDriftLimit = 0.003;
// A skip forward is bounded in what it reports: the driver retains two seconds.
constexpr uint64_t kMostSkippedFrames = 96000;

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

void count(BusSourceCounters* k, SourceCounter counter, uint64_t by = 1) {
    if (k) k->counts.add(counter, by);
}

// READ_LANE of `payloadBytes` from `position`; false when the request fails.
bool readLane(const LaneReadContext& c, uint32_t source, uint64_t position, uint32_t payloadBytes,
              uint64_t& returnedPosition) {
    LaneReadRequest request{};
    request.source = source;
    request.rate = kLaneRate;
    request.channels = kLaneChannels;
    request.bytesPerSample = kLaneBytesPerSample;
    request.payloadBytes = payloadBytes;
    request.position = position;
    // The one buffer carries the request in and the reply out, and the reply's header brings back
    // the new position, so the header is written afresh for each call.
    std::memcpy(c.buffer, &request, sizeof request);
    const DWORD bytes = DWORD(sizeof request + payloadBytes);
    DWORD returned = 0;
    if (!DeviceIoControl(c.control, READ_LANE, c.buffer, bytes, c.buffer, bytes, &returned, nullptr)) return false;
    if (returned < sizeof request) return false;
    std::memcpy(&returnedPosition, c.buffer + offsetof(LaneReadRequest, position), sizeof returnedPosition);
    return true;
}

void publishDriftIdle(const LaneReadContext& c) {
    if (c.driftPpm) c.driftPpm->store(0.0f, std::memory_order_relaxed);
    if (c.counters) c.counters->driftGapFrames.store(0.0f, std::memory_order_relaxed);
}

// Anchors the lane behind its newest audio; false when the read failed.
bool anchorLane(BusSourceLane& lane, uint32_t setpoint, const LaneReadContext& c) {
    uint64_t newest = 0;
    BusSourceCounters* k = c.counters;
    // Position 0 with the largest payload is requested just to learn where the newest audio is;
    // the payload itself is not used.
    const bool ok = readLane(c, lane.sourceIndex, 0, kLaneReadMaxBytes, newest);
    count(k, kSourceReads);
    if (!ok) {
        count(k, kSourceReadFails);
    } else {
        // Must come before laneDelayFrames and firstDelivery are cleared below, as both choose the
        // cushion.
        const uint64_t cushion = laneAnchorCushionFrames(lane, setpoint, c.passBlock, c.deviceBlock);
        const uint32_t rate = laneRingRate(lane.ringRate);
        const uint64_t cushionBytes = ceilDiv(cushion * rate, 48000) * kLaneFrameBytes;
        const uint64_t start = newest > cushionBytes ? newest - cushionBytes : 0;
        if (start > lane.lanePosition) {
            const uint64_t skipped = std::min((start - lane.lanePosition) / kLaneFrameBytes, kMostSkippedFrames);
            lane.laneSkipFrames += skipped;
            count(k, kSourceSkippedFrames, skipped);
            lane.lanePosition = start;
        }
    }
    if (lane.resampler) {
        lane.resampler->reset();
        lane.resampler->setRatio(1.0);
    }
    // Runs after a failed read too: the lane then counts as anchored at the position it had, and
    // the next pass reads on from there.
    lane.busDrift = BusDrift{};
    lane.laneAnchored = true;
    lane.laneDelayFrames = 0;
    lane.firstDelivery = false;
    return ok;
}

// Steers the resampler from the channel's backlog after a delivery.
void steerDrift(BusSourceLane& lane, uint32_t setpoint, uint32_t deliveredFrames, uint32_t pendingFrames,
                const LaneReadContext& c) {
    BusDrift& drift = lane.busDrift;
    drift.starveFrames = 0;
    // Measured before this delivery is appended, from the furthest route's read position: 1500
    // pending frames with a route at 540 give a fill of 960.
    const double fill = pendingFrames > c.furthestRead ? double(pendingFrames - c.furthestRead) : 0.0;
    const double cushion = busCushionFrames(c.deviceBlock, setpoint);
    if (!c.routed || c.gap) {
        // Without a usable reading the last ratio stays in force, and the next valid fill replaces
        // the smoothed one instead of being blended with it.
        drift.seeded = false;
        publishDriftIdle(c);
    } else {
        drift.smoothedFill = drift.seeded ? float(0.1 * fill + 0.9 * drift.smoothedFill) : float(fill);
        drift.seeded = true;
        drift.targetFrames = cushion;
        const double alpha = smoothingAlpha(deliveredFrames, lane.ringRate);
        const double ratio = laneDriftRatio(drift, drift.smoothedFill, 2.0 * cushion, alpha, kDriftGain, kDriftLimit);
        // The sign is turned round: a ratio of 1.001 is published as -1000 ppm.
        if (c.driftPpm) c.driftPpm->store(float((ratio - 1.0) * -1000000.0), std::memory_order_relaxed);
        if (c.counters) c.counters->driftGapFrames.store(float(drift.smoothedFill - cushion), std::memory_order_relaxed);
    }
    lane.resampler->setRatio(drift.ratio);
    drift.appliedRatio = drift.ratio;
    if (c.counters) c.counters->driftCushionFrames.store(float(cushion), std::memory_order_relaxed);
}

}  // namespace

double busCushionFrames(uint32_t deviceBlock, uint32_t setpointPeriod) {
    return std::max(2.0 * setpointPeriod, 1.5 * deviceBlock);
}

double smoothingAlpha(double frames, double rate) {
    const double r = rate > 0.0 ? rate : 0.0;
    // 480 frames at 48000 give 1 - exp(-0.1), about 0.095; a rate of zero gives 1 for a positive
    // frame count, so the ratio jumps straight to its goal.
    return 1.0 - std::exp(-frames / (r * 0.1));
}

double laneDriftRatio(BusDrift& drift, double fill, double span, double alpha, double gain, double limit) {
    // A fill of 1056 against a target of 960 over a span of 1920 is an error of 0.05; times a gain
    // of 0.05 that is 0.0025, so the goal is 1.0025. The floor of 1 on the span prevents a
    // division by zero.
    const double e = std::clamp((fill - drift.targetFrames) / std::max(span, 1.0) * gain, -limit, limit);
    drift.ratio += (1.0 + e - drift.ratio) * alpha;
    drift.ratio = std::clamp(drift.ratio, 1.0 - limit, 1.0 + limit);
    return drift.ratio;
}

bool planLaneChunk(BusSourceLane& lane, uint32_t setpoint, uint32_t passBlock, uint32_t deviceBlock,
                   uint32_t& pullCapacity) {
    if (lane.lanePassFrames == passBlock && lane.laneStaged == deviceBlock) return false;
    lane.lanePassFrames = passBlock;
    lane.laneStaged = deviceBlock;
    const uint32_t rate = laneRingRate(lane.ringRate);
    const uint64_t pb = std::max(passBlock, 1u);
    const uint64_t db = deviceBlock < 1 ? pb : deviceBlock;
    const uint64_t margin = uint64_t(std::ceil(std::max(2.0 * setpoint, 1.5 * double(db))));
    // Worked out at 48000 and then converted, rounding up: a setpoint and both blocks of 480 give
    // 1440 + 960 = 2400 frames, or 2205 at a rate of 44100.
    lane.laneChunkFrames = uint32_t(ceilDiv((std::max<uint64_t>(pb, 1440) + margin) * rate, 48000));
    pullCapacity = busSourcePullCapacity(lane.laneChunkFrames, rate);
    return true;
}

uint32_t laneAnchorCushionFrames(const BusSourceLane& lane, uint32_t setpoint, uint32_t passBlock,
                                 uint32_t deviceBlock) {
    // A delay already set on the lane takes precedence; without one, a lane past its first
    // delivery is anchored at the newest audio with no cushion.
    if (lane.laneDelayFrames != 0) return lane.laneDelayFrames;
    if (!lane.firstDelivery) return 0;
    const uint32_t pb = std::max(passBlock, 1u);
    const uint32_t db = deviceBlock < 1 ? pb : deviceBlock;
    const uint32_t half = (setpoint > pb ? setpoint - pb : 0) / 2;
    // A setpoint of 960 with both blocks at 480 gives 240 + 1920 + 480 = 2640 frames.
    return half + uint32_t(std::ceil(std::max(2.0 * setpoint, 1.5 * db))) + pb;
}

uint32_t readBusSourceLane(StreamState& stream, const LaneReadContext& c) noexcept {
    if (!c.control || !c.buffer) return 0;
    BusSourceLane& lane = stream.mix.lane;
    const uint32_t setpoint = stream.mix.pacing.setpointPeriodFrames;
    BusSourceCounters* k = c.counters;
    if (!lane.laneAnchored && !anchorLane(lane, setpoint, c)) return 0;

    const uint32_t want = uint32_t(std::min<uint64_t>(uint64_t(lane.laneChunkFrames) * kLaneFrameBytes,
                                                      kLaneReadMaxBytes));
    uint64_t newPosition = lane.lanePosition;
    const bool ok = readLane(c, lane.sourceIndex, lane.lanePosition, want, newPosition);
    count(k, kSourceReads);
    count(k, kSourceDataReads);
    if (!ok) {
        count(k, kSourceReadFails);
        count(k, kSourceDataReadFails);
        newPosition = lane.lanePosition;
    }
    const uint64_t advanced = newPosition > lane.lanePosition ? newPosition - lane.lanePosition : 0;
    lane.lanePosition = newPosition;
    uint64_t delivered = 0;
    // An advance larger than the request means the position jumped, so the payload is dropped:
    // delivered stays 0 and the next pass anchors again.
    if (ok && advanced > want) {
        // The driver moved the reader past audio it no longer holds: start over behind the newest.
        lane.laneAnchored = false;
        count(k, kSourceReseeds);
    } else {
        delivered = std::min<uint64_t>(advanced, want);
        if (ok) {
            count(k, kSourceBytes, delivered);
            if (advanced % kLaneFrameBytes != 0) count(k, kSourcePartialReads);
            if (advanced == 0 && c.routed) count(k, kSourceZeroAdvances);
        }
    }

    BusDrift& drift = lane.busDrift;
    if (delivered == 0) {
        // Counted in pass frames, at least one per pass: with passes of 480, 24 empty ones reach
        // 11520 and the 25th restarts the smoothing.
        drift.starveFrames += std::max(1u, c.passFrames);
        if (drift.starveFrames > kLaneStarveFrames) {
            drift.seeded = false;
            drift.starveFrames = 0;
            publishDriftIdle(c);
        }
        return 0;
    }
    // The position has already moved on, so without a resampler the chunk is dropped. The test
    // must precede steerDrift, which uses the resampler unchecked.
    if (!lane.resampler) return 0;
    PendingBuffer& pending = stream.mix.pending;
    steerDrift(lane, setpoint, uint32_t(delivered / kLaneFrameBytes), pending.frames(), c);
    const float* samples = reinterpret_cast<const float*>(c.buffer + sizeof(LaneReadRequest));
    const uint32_t produced = lane.resampler->process(samples, uint32_t(delivered / kLaneFrameBytes), c.scratch,
                                                      c.scratchFrames);
    return produced > 0 ? pending.append(c.scratch, produced) : 0;
}

uint32_t pullBusSource(const MixRecords& records, uint32_t channel, StreamState& stream, uint32_t passFrames,
                       uint32_t passBlock, uint32_t deviceBlock) noexcept {
    MixThreadState& mix = records.mix;
    StreamHandOver& streams = records.handOver.streams;
    ChannelInput& input = mix.channelInputs[channel];
    uint32_t capacity = 0;
    if (planLaneChunk(stream.mix.lane, stream.mix.pacing.setpointPeriodFrames, passBlock, deviceBlock, capacity) &&
        capacity != input.pullCapacity) {
        input.pullCapacity = capacity;
        int partners[kEngineChannels];
        const int count = linkedPartners(mix, channel, partners);
        for (int i = 0; i < count; ++i) mix.channelInputs[uint32_t(partners[i])].pullCapacity = capacity;
        // Raised after the capacities are written, with release order, so a thread that acquires
        // the new count also sees them.
        streams.pullPlanChanges.fetch_add(1, std::memory_order_release);
    }
    LaneReadContext c;
    c.control = mix.controlHandle;
    c.buffer = mix.laneBuffer.data();
    c.scratch = mix.laneScratch.data();
    // The scratch holds two samples per frame, so its frame capacity is half its size.
    c.scratchFrames = uint32_t(mix.laneScratch.size() / 2);
    c.passFrames = passFrames;
    c.passBlock = passBlock;
    c.deviceBlock = deviceBlock;
    c.routed = furthestRouteRead(mix, channel, c.furthestRead);
    // Until its routes have caught up after a clock skip, the backlog still
    // holds what was there before the skip: no drift reading is taken from it.
    c.gap = stream.mix.catchUp.active;
    c.counters = &streams.busSources[channel];
    c.driftPpm = &streams.driftPpm[channel];
    return readBusSourceLane(stream, c);
}
