// Reading the six source lanes into the host's input buffers. A reader keeps
// a back-off behind the lane's writer so that a late writer does not starve
// it, and waits for the writer to rebuild that back-off after it stalls.
#include <cstring>

#include "asio_bridge/bridge_log.h"
#include "asio_bridge/time_base.h"
#include "asio_bridge/vocari_asio_driver.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"

namespace {

void silence(float* const (&halves)[2], uint32_t half, uint32_t frames) {
    if (halves[half]) std::memset(halves[half], 0, size_t(frames) * 4);
}

void splitPayload(const uint8_t* payload, float* left, float* right, uint32_t frames) {
    const float* interleaved = reinterpret_cast<const float*>(payload);
    for (uint32_t i = 0; i < frames; ++i) {
        if (left) left[i] = interleaved[2 * i];
        if (right) right[i] = interleaved[2 * i + 1];
    }
}

}  // namespace

bool VocariAsioDriver::readLane(DriverState& s, uint32_t source, uint32_t rate, uint32_t frames, uint64_t& position) {
    DWORD bytes = frames * kLaneFrameBytes + DWORD(sizeof(LaneReadRequest));
    // Cleared first, so frames the driver does not deliver read as silence.
    std::memset(s.scratch, 0, bytes);
    auto* request = reinterpret_cast<LaneReadRequest*>(s.scratch);
    request->source = source;
    request->rate = rate;
    request->channels = kLaneChannels;
    request->bytesPerSample = kLaneBytesPerSample;
    request->payloadBytes = frames * kLaneFrameBytes;
    request->position = position;
    DWORD returned = 0;
    if (!DeviceIoControl(s.device, READ_LANE, s.scratch, bytes, s.scratch, bytes, &returned, nullptr)) return false;
    position = request->position;
    return true;
}

uint64_t VocariAsioDriver::queryLane(DriverState& s, uint32_t source, uint32_t hostRate, uint64_t writerPos) {
    LaneQuery query{};
    query.source = source;
    DWORD returned = 0;
    uint64_t capacity = writerPos;
    uint64_t ahead = 0;
    if (DeviceIoControl(s.device, QUERY_LANE, &query, sizeof query, &query, sizeof query, &returned, nullptr) &&
        returned == sizeof query) {
        capacity = query.retainedBytes;
        ahead = query.writePosition > writerPos ? query.writePosition - writerPos : 0;
    }
    uint64_t history = ahead >= capacity ? 0 : (capacity - ahead) / 8 * 8;
    uint64_t target = laneBackoffTarget(s.bufferFrames.load(), hostRate);
    return history < target ? history : target;
}

bool VocariAsioDriver::primeSource(DriverState& s, uint32_t source, uint32_t hostRate) {
    s.primeCount.fetch_add(1);
    uint64_t writer = kLaneWritePosition;
    if (!readLane(s, source, kLaneRate, 1, writer)) {
        s.primeFailures.fetch_add(1);
        return false;
    }
    SourceLane& lane = s.lanes[source];
    lane.writerPosSeen = writer;
    // A lane younger than the back-off has nothing further back to give.
    uint64_t backoff = queryLane(s, source, hostRate, writer);
    lane.readPos = writer - (backoff < writer ? backoff : writer);
    lane.waitForFill = false;
    lane.waitStamp = 0;
    return true;
}

namespace {

// True when the source may be read this block; otherwise its buffers got silence.
bool readyToRead(DriverState& s, uint32_t src, uint32_t hostRate, bool& ok) {
    SourceLane& lane = s.lanes[src];
    uint32_t half = s.bufferIndex;
    uint32_t frames = s.bufferFrames.load();
    auto fail = [&] {
        s.recordError(GetLastError());
        ok = false;
        silence(s.inputs[2 * src], half, frames);
        silence(s.inputs[2 * src + 1], half, frames);
        return false;
    };
    if (lane.needsPrime) {
        if (!VocariAsioDriver::primeSource(s, src, hostRate)) return fail();
        lane.needsPrime = false;
    }
    if (!lane.waitForFill) return true;
    uint64_t writer = kLaneWritePosition;
    if (!VocariAsioDriver::readLane(s, src, kLaneRate, 1, writer)) return fail();
    lane.writerPosSeen = writer;
    int64_t frequency = s.qpcFrequency.load();
    int64_t now = qpcNow();
    if (lane.readPos < writer && lane.waitStamp == 0)
        lane.waitStamp = now - countsForFrames((writer - lane.readPos) / 8, 48000, frequency);
    uint64_t need = VocariAsioDriver::queryLane(s, src, hostRate, writer);
    bool filled = writer >= lane.readPos && writer - lane.readPos >= need;
    bool gaveUp = lane.waitStamp != 0 &&
                  now - lane.waitStamp >= countsForFrames(uint64_t(hostRate) * 50 / 1000 + frames, hostRate, frequency);
    if (filled || gaveUp) {
        lane.waitForFill = false;
        lane.waitStamp = 0;
        lane.anchored = false;
        return true;
    }
    silence(s.inputs[2 * src], half, frames);
    silence(s.inputs[2 * src + 1], half, frames);
    return false;
}

// The host got silence for `shortBy` ring frames of this source: counted, and
// reported to it as an overload of this block.
void noteShortRead(DriverState& s, uint32_t src, uint64_t shortBy) {
    s.m_shortReads.fetch_add(1);
    ++s.shortReadsThisBlock;
    s.shortFramesTotal.fetch_add(shortBy);
    if (!s.shortReadLogged) {
        s.shortReadLogged = true;
        bridgeLog("[VocariAsioBridge] source %lu: a read was %lu ring frames short; the DAW got silence in their "
                  "place (logged once per run; m_shortReads counts them).\n",
                  static_cast<unsigned long>(src), static_cast<unsigned long>(shortBy));
    }
}

// Compares what the lane delivered with what the host's rate asks of it; a
// shortfall means the writer fell behind and the host got silence.
void checkDelivery(DriverState& s, uint32_t src, uint32_t hostRate, uint64_t p) {
    SourceLane& lane = s.lanes[src];
    lane.framesSinceAnchor += s.bufferFrames.load();
    uint64_t got = (p - lane.anchorPos) / 8;
    uint64_t expected = lane.framesSinceAnchor * 48000 / hostRate;
    uint64_t shortBy = expected > got ? expected - got : 0;
    bool over = hostRate == 48000 ? got > expected : got > expected + 1;
    if (shortBy > 0 || over) {
        lane.anchorPos = p;
        lane.framesSinceAnchor = 0;
    }
    if (shortBy == 0) return;
    lane.waitForFill = true;
    if (p != lane.writerPosSeen) noteShortRead(s, src, shortBy);
    lane.writerPosSeen = p;
}

}  // namespace

bool VocariAsioDriver::readInputs(DriverState& s, uint32_t half, uint32_t hostRate) {
    s.shortReadsThisBlock = 0;
    bool ok = true;
    uint32_t frames = s.bufferFrames.load();
    for (uint32_t src = 0; src < kBridgeSources; ++src) {
        float* left = s.inputs[2 * src][half];
        float* right = s.inputs[2 * src + 1][half];
        if (!left && !right) continue;
        if (!readyToRead(s, src, hostRate, ok)) continue;
        SourceLane& lane = s.lanes[src];
        if (!lane.anchored) {
            lane.anchorPos = lane.readPos;
            lane.framesSinceAnchor = 0;
            lane.anchored = true;
        }
        uint64_t from = lane.readPos;
        uint64_t p = from;
        if (!readLane(s, src, hostRate, frames, p)) {
            s.recordError(GetLastError());
            ok = false;
            silence(s.inputs[2 * src], half, frames);
            silence(s.inputs[2 * src + 1], half, frames);
            continue;
        }
        lane.readPos = p;
        if (p == from) {
            // Nothing was there to read: the lane is empty, not short. The
            // source waits for the writer to rebuild the back-off.
            lane.waitForFill = true;
            lane.writerPosSeen = p;
        } else {
            checkDelivery(s, src, hostRate, p);
        }
        splitPayload(s.scratch + sizeof(LaneReadRequest), left, right, frames);
    }
    return ok;
}
