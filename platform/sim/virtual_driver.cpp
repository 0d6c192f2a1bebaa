/*
 * Controls and inspects the simulated driver from outside its request path. Lasting settings are
 * saved to the state file and, when a mapping exists, also written to its shared header, so that a
 * live driver sees them without a restart. Injected faults go only to the shared memory and are
 * lost with it. The lane calls fetch the mapping, wrap one of its lanes in a Lane and hand it the
 * current performance counter. The request log is copied from a ring in the same memory without a
 * lock, by checking sequence numbers.
 */
#include "platform/sim/virtual_driver.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "platform/sim/driver_clock.h"
#include "platform/sim/driver_config.h"
#include "platform/sim/driver_connection.h"
#include "platform/sim/lane.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"

namespace {

// The live mapping when the driver is installed (created on first use).
// The driver's memory exists exactly while it is installed (removal unlinks
// it), so an existing mapping answers without reading the state file.
std::shared_ptr<DriverMapping> liveDriver() {
    if (auto m = DriverMapping::open(false)) return m;
    if (!loadDriverState().installed) return nullptr;
    return DriverMapping::open(true);
}

// Loads the whole configuration, lets f change its field and writes everything back, so the
// settings f does not touch are kept.
template <typename F>
void changeState(F&& f) {
    DriverConfig c = loadDriverState();
    f(c);
    saveDriverState(c);
}

}  // namespace

bool driverInstalled() { return loadDriverState().installed; }

DriverMapping::Failure driverMemoryFailure() { return DriverMapping::failure(); }

void installDriver() {
    changeState([](DriverConfig& c) { c.installed = true; });
    // The result is not checked: if the mapping cannot be made now, the state is still saved and
    // liveDriver tries again at the next use.
    DriverMapping::open(true);
}

void removeDriver() {
    // The state changes before the memory goes. In the other order, a liveDriver call in between
    // would find no mapping but a driver still marked installed, and would create the memory
    // again.
    changeState([](DriverConfig& c) { c.installed = false; });
    DriverMapping::destroy();
}

void releaseDriverSharedMemory() { DriverMapping::destroy(); }

void setDriverLegacyMode(bool legacy) {
    changeState([&](DriverConfig& c) { c.legacyMode = legacy; });
    // Only an existing mapping is updated; without one the setting is just saved, and no memory is
    // created for it.
    if (auto m = DriverMapping::open(false)) m->header().legacyMode = legacy ? 1 : 0;
}

void setDriverClockPpmSetting(double ppm) {
    changeState([&](DriverConfig& c) { c.clockPpm = ppm; });
    if (auto m = DriverMapping::open(false)) setDriverClockPpm(m->header(), ppm);
}

void setDriverHorizonMs(uint32_t ms) {
    changeState([&](DriverConfig& c) { c.horizonMs = ms; });
    // At 48000 frames a second, 20 ms become 20 * 48000 / 1000 = 960 frames, then bytes. The
    // product is formed in 64 bits so that a large ms cannot overflow, and the frame size is
    // applied after the division so that the result is a whole number of frames.
    if (auto m = DriverMapping::open(false))
        m->header().horizonBytes = uint64_t(ms) * kLaneRate / 1000 * kLaneFrameBytes;
}

void setDriverPresentationDelayMs(uint32_t ms) {
    changeState([&](DriverConfig& c) { c.presentationDelayMs = ms; });
    if (auto m = DriverMapping::open(false))
        m->header().presentationDelayBytes = uint64_t(ms) * kLaneRate / 1000 * kLaneFrameBytes;
}

// Does nothing, and reports nothing, when the driver is not installed or the bus number is out of
// range; the other injections behave alike.
void injectBusRefusal(uint32_t bus, uint32_t status) {
    if (auto m = liveDriver(); m && bus < kLaneCount) m->lane(laneIndex(LaneKind::Bus, bus)).refusalStatus = status;
}

// Counts above kMaxBusSlots are cut to it; 0 is stored as given.
void setBusSlots(uint32_t bus, uint32_t slots) {
    if (auto m = liveDriver(); m && bus < kLaneCount)
        m->lane(laneIndex(LaneKind::Bus, bus)).slotsAllowed = slots > kMaxBusSlots ? kMaxBusSlots : slots;
}

void injectShortReply(uint32_t bytes) {
    if (auto m = liveDriver()) m->header().shortReplyBytes = bytes;
}

void injectReplyVersion(uint32_t version) {
    if (auto m = liveDriver()) m->header().replyVersion = version;
}

void injectRequestError(uint32_t code, uint32_t error) {
    auto m = liveDriver();
    if (!m) return;
    // A code's place in this list is its index in requestError, so the order has to match the code
    // that reads the array. A code not listed changes nothing.
    const uint32_t codes[4] = {READ_LANE, QUERY_LANE, WRITE_BUS_V2, WRITE_BUS};
    for (int i = 0; i < 4; ++i)
        if (codes[i] == code) m->header().requestError[i] = error;
}

void injectResampledReadError(uint32_t source, uint32_t error) {
    if (auto m = liveDriver(); m && source < kLaneCount)
        m->lane(laneIndex(LaneKind::Source, source)).resampleReadError = error;
}

void restartBusCounters(uint32_t bus) {
    if (auto m = liveDriver(); m && bus < kLaneCount) Lane(*m, laneIndex(LaneKind::Bus, bus)).restartCounters();
}

// The position goes in and comes back as the lane returns it, so a caller can pass the same
// variable again to read on. True means only that the lane was asked; framesRead tells how much
// arrived. On false the position is untouched.
bool readDriverLane(LaneKind kind, uint32_t n, uint64_t& position, float* frames, uint32_t frameCount,
                    uint32_t& framesRead) {
    framesRead = 0;
    auto m = liveDriver();
    if (!m || n >= kLaneCount) return false;
    Lane lane(*m, laneIndex(kind, n));
    LaneReadOutcome r = lane.read(position, kLaneRate, reinterpret_cast<uint8_t*>(frames),
                                  frameCount * kLaneFrameBytes, qpcNow(), nullptr);
    position = r.position;
    framesRead = r.deliveredBytes / kLaneFrameBytes;
    return true;
}

bool appendDriverLane(LaneKind kind, uint32_t n, const float* frames, uint32_t frameCount, uint32_t rate) {
    auto m = liveDriver();
    if (!m || n >= kLaneCount) return false;
    Lane(*m, laneIndex(kind, n)).append(frames, frameCount, rate, qpcNow());
    return true;
}

bool placeDriverLane(LaneKind kind, uint32_t n, const float* frames, uint32_t frameCount, int64_t dueQpc) {
    auto m = liveDriver();
    if (!m || n >= kLaneCount) return false;
    // One reading of the clock for both, so a due time at "now" is never behind the lane's clock.
    const int64_t now = qpcNow();
    // With now at 1000, a due time of 900 becomes 1000, while 1200 stays as it is.
    Lane(*m, laneIndex(kind, n)).placeStamped(frames, frameCount, kLaneRate, std::max(dueQpc, now), now);
    return true;
}

uint64_t driverLanePositionAt(int64_t qpc) {
    auto m = liveDriver();
    return m ? driverPositionAt(m->header(), qpc) : 0;
}

bool driverLaneStatus(LaneKind kind, uint32_t n, LaneStatus& out) {
    auto m = liveDriver();
    if (!m || n >= kLaneCount) return false;
    Lane lane(*m, laneIndex(kind, n));
    // One clock reading serves both writePosition and queuedBytes, so the two describe the same
    // moment.
    int64_t now = qpcNow();
    LaneShared& s = lane.shared();
    out.writePosition = lane.writePosition(now);
    out.writeEnd = s.writeEnd.load();
    out.queuedBytes = lane.queuedBytes(now);
    out.bytesPlaced = s.bytesPlaced.load();
    out.lateDropBytes = s.lateDropBytes.load();
    out.aheadDropBytes = s.aheadDropBytes.load();
    out.gapBytes = s.gapBytes.load();
    out.reanchors = s.reanchors.load();
    return true;
}

std::vector<DriverRequestRecord> driverRequestLog() {
    std::vector<DriverRequestRecord> out;
    auto m = liveDriver();
    if (!m) return out;
    DriverSharedHeader& h = m->header();
    uint64_t next = h.logNext.load();
    // Older requests have been overwritten in the ring. With 4 entries and next at 10, first is 6
    // and the slots are visited as 2, 3, 0, 1, which is oldest to newest.
    uint64_t first = next > kRequestLogEntries ? next - kRequestLogEntries : 0;
    for (uint64_t i = first; i < next; ++i) {
        const RequestLogEntry& e = h.log[i % kRequestLogEntries];
        // A slot holds request i only while its sequence is i + 1; with another value it is
        // skipped. The acquire load keeps the field reads below from moving ahead of this check.
        if (e.sequence.load(std::memory_order_acquire) != i + 1) continue;
        DriverRequestRecord r{i + 1,         e.qpc,  e.pid,    e.code,         e.inBytes, e.outBytes,
                              e.returned,    e.error, e.lane,  e.rate,         e.frames,  e.payloadBytes,
                              e.stamped,     e.status, e.flags, e.position,    e.returnedPosition,
                              e.dueQpc,      e.dueErrorBytes};
        std::atomic_thread_fence(std::memory_order_acquire);
        // Checked again after the copy: if the slot was reused meanwhile, the record may mix two
        // requests and is dropped. The fence keeps the copying from being ordered after this load.
        if (e.sequence.load(std::memory_order_relaxed) != i + 1) continue;
        out.push_back(r);
    }
    return out;
}

std::string formatDriverRequest(const DriverRequestRecord& r) {
    const char* name = r.code == READ_LANE      ? "READ_LANE"
                       : r.code == QUERY_LANE   ? "QUERY_LANE"
                       : r.code == WRITE_BUS_V2 ? "WRITE_BUS_V2"
                       : r.code == WRITE_BUS    ? "WRITE_BUS"
                                                : "?";
    // The numbers have bounded widths and the names are fixed, so the first part stays far below
    // 512 characters and sizeof line - n cannot wrap.
    char line[512];
    int n = std::snprintf(line, sizeof line, "%" PRId64 " pid=%u 0x%08X %s in=%u out=%u returned=%u err=%u lane=%u",
                          r.qpc, r.pid, r.code, name, r.inBytes, r.outBytes, r.returned, r.error, r.lane);
    // The same fields are read differently by code: position is where a READ_LANE started, but the
    // write position for QUERY_LANE. Unknown codes share the last branch with WRITE_BUS.
    if (r.code == READ_LANE)
        std::snprintf(line + n, sizeof line - n, " rate=%u payload=%u position=%" PRIu64 " -> %" PRIu64, r.rate,
                      r.payloadBytes, r.position, r.returnedPosition);
    else if (r.code == QUERY_LANE)
        std::snprintf(line + n, sizeof line - n, " writePosition=%" PRIu64, r.position);
    else if (r.code == WRITE_BUS_V2)
        std::snprintf(line + n, sizeof line - n,
                      " rate=%u frames=%u payload=%u stamped=%u due=%" PRIu64 " status=%u flags=0x%02X dueError=%" PRId64,
                      r.rate, r.frames, r.payloadBytes, r.stamped, r.dueQpc, r.status, r.flags, r.dueErrorBytes);
    else
        std::snprintf(line + n, sizeof line - n, " rate=%u payload=%u", r.rate, r.payloadBytes);
    return line;
}

HANDLE openVirtualDriverControlDevice() {
    auto m = liveDriver();
    // The failure value is null, not INVALID_HANDLE_VALUE, so the caller has to test for null.
    if (!m) return nullptr;
    return new DriverConnection(std::move(m));
}
