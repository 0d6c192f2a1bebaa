// Which of the channels on one capture endpoint opens it, and how the others
// follow. Two channels on the two sides of a stereo endpoint share one
// stream, which keeps the sides on one clock where two streams would drift
// apart. Any number of channels on an endpoint the ASIO master serves share
// one stream whatever their sides: the master's pair has one ring per input,
// and a second stream on it would find it drained by the first.
#include <thread>

#include "engine/devices/device_side.h"

namespace {

using namespace std::chrono_literals;

bool isCaptureRequest(const DeviceRequest& r) {
    return (r.kind == kRequestEndpoint || r.kind == kRequestAsioEndpoint) && !r.endpointId.empty();
}

// The slot streams the endpoint itself.
bool streamsEndpoint(const DeviceSlot& s, const std::string& endpointId) {
    return s.appliedOpen && s.borrowedFrom < 0 && s.applied.endpointId == endpointId;
}

// Whether a channel that asks for the endpoint last opened it through the
// ASIO master. Asked of the requests rather than of what streams now: the
// open marks the request, and the slot keeps the mark while its stream is
// lost and reopens, so the channels on the endpoint stay partners through it.
bool servedByAsio(SlotReconciler& inputs, const std::string& endpointId) {
    for (uint32_t i = 0; i < EngineDeviceSide::kChannels; ++i) {
        const DeviceSlot& s = inputs.slot(int(i));
        if (!isCaptureRequest(s.request) || s.request.endpointId != endpointId) continue;
        if (s.request.kind == kRequestAsioEndpoint || (s.asio && s.applied.endpointId == endpointId)) return true;
    }
    return false;
}

bool arePartners(const DeviceSlot& a, const DeviceSlot& b, bool asioServed) {
    if (!isCaptureRequest(a.request) || !isCaptureRequest(b.request) || a.request.endpointId != b.request.endpointId)
        return false;
    const bool splitSides = a.request.side != 0 && b.request.side != 0 && a.request.side != b.request.side;
    return splitSides || asioServed;
}

bool hasBorrowers(SlotReconciler& inputs, uint32_t c) {
    for (uint32_t i = 0; i < EngineDeviceSide::kChannels; ++i)
        if (i != c && inputs.slot(int(i)).borrowedFrom == int32_t(c)) return true;
    return false;
}

// The partner whose stream c shares or waits for: the lowest that streams the
// endpoint; else one that others borrow from, whose stream is reopening; else
// the lowest partner. -1 when c has none.
int sharingPartner(SlotReconciler& inputs, uint32_t c, bool asioServed) {
    const DeviceSlot& s = inputs.slot(int(c));
    int streaming = -1, reopening = -1, lowest = -1;
    for (uint32_t i = 0; i < EngineDeviceSide::kChannels; ++i) {
        const DeviceSlot& p = inputs.slot(int(i));
        if (i == c || !arePartners(s, p, asioServed)) continue;
        if (lowest < 0) lowest = int(i);
        if (streaming < 0 && streamsEndpoint(p, s.request.endpointId)) streaming = int(i);
        if (reopening < 0 && p.borrowedFrom < 0 && hasBorrowers(inputs, i)) reopening = int(i);
    }
    return streaming >= 0 ? streaming : reopening >= 0 ? reopening : lowest;
}

}  // namespace

void EngineDeviceSide::mirrorOpenStatus(uint32_t c, uint32_t o) {
    const uint32_t bitC = slotBit(c);
    const bool failed = inputs.openFailedMask.load() & slotBit(o);
    const bool exclusive = failed && (inputs.openExclusiveMask.load() & slotBit(o));
    if (failed) inputs.openFailedMask.fetch_or(bitC);
    else inputs.openFailedMask.fetch_and(~bitC);
    if (exclusive) inputs.openExclusiveMask.fetch_or(bitC);
    else inputs.openExclusiveMask.fetch_and(~bitC);
}

bool EngineDeviceSide::shareCaptureEndpoint(uint32_t c) {
    DeviceSlot& s = inputs.slot(int(c));
    const bool asioServed = isCaptureRequest(s.request) && servedByAsio(inputs, s.request.endpointId);
    const int partner = sharingPartner(inputs, c, asioServed);
    const bool hasStream = active(int(c)) || offered(int(c));
    if (hasStream && s.appliedOpen && s.borrowedFrom < 0 && isCaptureRequest(s.request) &&
        s.applied.endpointId == s.request.endpointId) {
        StreamHandOver& h = handOver.streams;
        if (h.channelSide[c].load() != s.request.side) {
            h.channelSide[c].store(uint8_t(s.request.side));
            h.sideChanges.fetch_or(slotBit(c), std::memory_order_acq_rel);
        }
        s.applied.side = s.request.side;
    }
    if (s.borrowedFrom >= 0) {
        const uint32_t b = uint32_t(s.borrowedFrom);
        // A partner whose stream reopens is still the one to follow: the
        // channel waits for it rather than open the endpoint a second time.
        const bool stands = isCaptureRequest(s.request) && s.request.endpointId == s.applied.endpointId &&
                            (int(b) == partner || streamsEndpoint(inputs.slot(int(b)), s.request.endpointId));
        if (stands) {
            s.failureCount = 0;
            s.attempted = false;
            mirrorOpenStatus(c, b);
            return true;
        }
        captures.takeDown(int(c));
        s.appliedOpen = false;
        s.attempted = false;
        s.borrowedFrom = -1;
    }
    if (partner < 0) return false;
    DeviceSlot& p = inputs.slot(partner);
    if (hasBorrowers(inputs, c)) return false;
    const bool ownsIt = hasStream && s.appliedOpen && s.applied.endpointId == s.request.endpointId;
    const bool partnerOwns = streamsEndpoint(p, s.request.endpointId);
    if (ownsIt && (!partnerOwns || int(c) < partner)) return false;
    if (!ownsIt && !partnerOwns) {
        const bool partnerFailing = p.reopenFailing && p.applied.endpointId == s.request.endpointId;
        if (!partnerFailing && int(c) < partner) return false;
    }
    if (hasStream) {
        captures.takeDown(int(c));
        s.appliedOpen = false;
        s.attempted = false;
        s.borrowedFrom = -1;
    }
    if (partnerOwns && captures.installSecondary(int(c), partner, s, p.pullCapacity)) {
        s.applied = s.request;
        s.appliedOpen = true;
        s.borrowedFrom = partner;
        s.failureCount = 0;
        s.attempted = false;
        inputs.noteOpenResult(int(c), true);
        return true;
    }
    mirrorOpenStatus(c, uint32_t(partner));
    return true;
}

void EngineDeviceSide::handOverSharedStream(uint32_t c) {
    DeviceSlot& s = inputs.slot(int(c));
    if (!s.appliedOpen || s.borrowedFrom >= 0) return;
    if (isCaptureRequest(s.request) && s.request.endpointId == s.applied.endpointId) return;
    if (!active(int(c)) || captures.lost(int(c))) return;
    int k = -1;
    for (uint32_t i = 0; i < kChannels && k < 0; ++i) {
        const DeviceSlot& b = inputs.slot(int(i));
        if (i != c && b.borrowedFrom == int32_t(c) && isCaptureRequest(b.request) &&
            b.request.endpointId == s.applied.endpointId)
            k = int(i);
    }
    if (k < 0) return;
    StreamHandOver& h = handOver.streams;
    h.handoverTo.store(k);
    const uint32_t g = h.handoverGeneration.load();
    h.handoverFrom.store(int32_t(c), std::memory_order_release);
    while (h.handoverGeneration.load() == g) {
        if (handOver.mixExited.load()) {
            int32_t expected = int32_t(c);
            h.handoverFrom.compare_exchange_strong(expected, -1);
            if (h.handoverGeneration.load() == g) return;
            break;
        }
        std::this_thread::sleep_for(250us);
    }
    if (!h.handoverDone.load()) return;
    captures.swapStreams(int(c), k);
    DeviceSlot& to = inputs.slot(k);
    const uint32_t side = to.request.side;
    to.applied = s.applied;
    to.applied.side = side;
    to.appliedOpen = true;
    to.borrowedFrom = -1;
    to.asio = s.asio;
    to.asioPair = s.asioPair;
    to.openName = s.openName;
    to.openExclusive = s.openExclusive;
    to.plan = s.plan;
    to.pullCapacity = s.pullCapacity;
    to.failureCount = 0;
    to.attempted = false;
    // The other borrowers stay on the stream, which k now holds.
    for (uint32_t i = 0; i < kChannels; ++i)
        if (int(i) != k && inputs.slot(int(i)).borrowedFrom == int32_t(c)) inputs.slot(int(i)).borrowedFrom = k;
    s.appliedOpen = false;
    s.asio = false;
    s.openExclusive = false;
    s.plan = StreamPlan{};
    inputs.noteOpenResult(k, true);
}
