// The orders a worker link carries to its child from control threads:
// prepare, plugin and node state, segment parameters, editor requests, and
// the reports read back (unprepared nodes, windows, telemetry).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/plugins/window_report_reader.h"
#include "engine/plugins/worker_process_link.h"
#include "platform/win/clock.h"
#include "platform/win/sync.h"

namespace {
// Acknowledgements are polled for in shared memory at this interval, so an answer can be noticed
// about this much late.
constexpr auto kOrderPoll = std::chrono::milliseconds(5);
}  // namespace

// The limit is turned into counter ticks: at a frequency of 10,000,000, one millisecond is 10,000
// ticks.
WorkerProcessLink::Deadline WorkerProcessLink::orderDeadline() {
    return qpcNow() + kOrderLimitMs * (kQpcFrequency / 1000);
}

// Polls until `done` holds, the child is gone or the deadline passes. An answer that is already
// there counts even when the deadline is over.
template <typename Done>
bool WorkerProcessLink::awaitChild(Done done, Deadline due) const {
    while (!done()) {
        // `done` is asked once more, because the child may have answered between the loop's test
        // and this one.
        if (childGone() || qpcNow() > due) return done();
        std::this_thread::sleep_for(kOrderPoll);
    }
    return true;
}

// Tries the lock in steps instead of blocking on it, so that the deadline and ordersGivenUp can
// end the wait. On false, `turn` holds no lock. On true, the caller keeps the turn for as long as
// `turn` lives.
bool WorkerProcessLink::takeStateTurn(std::unique_lock<std::mutex>& turn, Deadline due) const {
    turn = std::unique_lock<std::mutex>(stateOrders, std::defer_lock);
    while (!turn.try_lock()) {
        if (qpcNow() > due || (ordersGivenUp && ordersGivenUp->load(std::memory_order_acquire))) return false;
        std::this_thread::sleep_for(kOrderPoll);
    }
    return true;
}

// ---- prepare ----

void WorkerProcessLink::readUnpreparedList(uint32_t seq) {
    // Copies the child's list into this link. The count comes from another process and is cut to
    // 32 before it indexes the arrays. `seq` records which prepare the list answers, with 0 for
    // the list left by loading.
    const LinkHeader& h = *objects->header;
    unprepared.clear();
    unpreparedDigestList.clear();
    const uint32_t count = std::min(linkLoad(h.unpreparedCount), kLinkMaxNodes);
    for (uint32_t i = 0; i < count; ++i) {
        unprepared.push_back(linkLoad(h.unpreparedIds[i]));
        unpreparedDigestList.push_back(linkLoad(h.unpreparedDigests[i]));
    }
    unpreparedSeq = seq;
}

// Hands out the list from loading at most once per launch. An empty list is used up too and gives
// false. If prepare() ran first, it has already taken the list and this returns false.
bool WorkerProcessLink::takeLoadUnprepared(std::vector<uint32_t>& ids) {
    ids.clear();
    if (loadListTaken || !isLoaded()) return false;
    readUnpreparedList(0);
    loadListTaken = true;
    ids = unprepared;
    return !ids.empty();
}

// Looks without taking, so takeLoadUnprepared() can still return the list afterwards.
bool WorkerProcessLink::loadUnpreparedPending() const {
    return isLoaded() && !loadListTaken && linkLoad(objects->header->unpreparedCount) != 0;
}

bool WorkerProcessLink::prepare(uint32_t newBlock, uint32_t newChannels) {
    if (!hasHeader() || newBlock < 1 || newBlock > kLinkMaxBlock || newChannels < 1 || newChannels > 2 ||
        !isLoaded())
        return false;
    LinkHeader& h = *objects->header;
    // The list is read before any order goes out, because the answer to a prepare is read from the
    // same words. It also feeds the test below that decides whether an order is needed at all.
    if (!loadListTaken) {
        readUnpreparedList(0);
        loadListTaken = true;
    }
    // An earlier order outlived its wait and could not be withdrawn. Until the child acknowledges
    // it no new one is sent. A late success is adopted here, so asking again for the same layout
    // can return true without another order.
    if (pendingPrepareSeq != 0) {
        if (linkLoad(h.prepareAck) != pendingPrepareSeq) return false;
        if (linkLoad(h.prepareResult) == 0) {
            block.store(pendingPrepareBlock);
            channels.store(pendingPrepareChannels);
            readUnpreparedList(pendingPrepareSeq);
        }
        pendingPrepareSeq = 0;
    }
    // Even with an unchanged layout, nodes still listed as unprepared cause a new order.
    if (newBlock == block.load() && newChannels == channels.load() && unprepared.empty()) return true;
    // The number stays within 31 bits and skips 0: after 0x7FFFFFFF the mask gives 0, which
    // becomes 1. 0 means "none" in pendingPrepareSeq and "withdrawn" in the shared word.
    prepareOrderCounter = (prepareOrderCounter + 1) & 0x7FFFFFFFu;
    if (prepareOrderCounter == 0) prepareOrderCounter = 1;
    const uint32_t seq = prepareOrderCounter;
    linkStore(h.prepareResult, 0u);
    linkStore(h.prepareBlock, newBlock);
    linkStore(h.prepareChannels, newChannels);
    // Stored last, so a child that sees the new number also sees the block and channels that
    // belong to it.
    linkStore(h.prepareSeq, seq);
    SetEvent(objects->event);
    if (!awaitChild([&] { return linkLoad(h.prepareAck) == seq; }, orderDeadline())) {
        // The swap succeeds only while the word still holds this order's number. The order is then
        // withdrawn and needs no tracking.
        if (linkCompareExchange(h.prepareSeq, seq, 0u)) return false;
        // The answer may have come in after the wait ended, in which case it is used below.
        // Otherwise the order is remembered, with its layout, for the next call to settle.
        if (linkLoad(h.prepareAck) != seq) {
            pendingPrepareSeq = seq;
            pendingPrepareBlock = newBlock;
            pendingPrepareChannels = newChannels;
            return false;
        }
    }
    // On a failed prepare the link keeps its old block, channels and unprepared list.
    if (linkLoad(h.prepareResult) != 0) return false;
    block.store(newBlock);
    channels.store(newChannels);
    readUnpreparedList(seq);
    return true;
}

// ---- editor and window reports ----

void WorkerProcessLink::setEditorVisible(bool visible) {
    if (!hasHeader()) return;
    // The word holds the latest wish and has no acknowledgement: a second call before the child
    // looks simply replaces the first.
    linkStore(objects->header->editorRequest, visible ? 1u : 0u);
    SetEvent(objects->event);
}

bool WorkerProcessLink::editorRequested() const {
    return hasHeader() && linkLoad(objects->header->editorRequest) != 0;
}

bool WorkerProcessLink::pluginHasEditor() const { return hasHeader() && linkLoad(objects->header->hasEditor) != 0; }

void WorkerProcessLink::readWindowReports(std::vector<WindowReport>& out, uint32_t& lost) {
    // The results are reset first, so without a header the caller gets an empty list and no
    // losses, not what an earlier call left.
    out.clear();
    lost = 0;
    if (hasHeader()) readWindowReportRing(*objects->header, windowCursor, out, lost);
}

// ---- plugin state ----

bool WorkerProcessLink::postPluginState(const uint8_t* bytes, size_t size) {
    if (!hasHeader() || !objects->state || !bytes || size < 1 || size > kMaxStateBytes || !isLoaded()) return false;
    // Never waits: false can also mean that another state order holds the turn or that an earlier
    // post is still unanswered. Writing then would overwrite bytes the child may be reading.
    const std::unique_lock<std::mutex> turn(stateOrders, std::try_to_lock);
    if (!turn || heldStateStatus() == 1) return false;
    LinkHeader& h = *objects->header;
    std::memcpy(objects->state, bytes, size);
    // A counter that wraps to 0 moves on to 1, because pendingStateSeq uses 0 for "nothing
    // posted".
    const uint32_t seq = ++stateOrderCounter == 0 ? ++stateOrderCounter : stateOrderCounter;
    linkStore(h.stateSize, uint32_t(size));
    linkStore(h.stateResult, 0u);
    // 2 hands the bytes in the state mapping to the child; a fetch uses 1.
    linkStore(h.stateOp, 2u);
    linkStore(h.stateSeq, seq);
    pendingStateSeq = seq;
    SetEvent(objects->event);
    return true;
}

// A turn held elsewhere reads as 1, "under way", so a caller that polls never blocks behind a
// fetch.
int WorkerProcessLink::stateOrderStatus() const {
    const std::unique_lock<std::mutex> turn(stateOrders, std::try_to_lock);
    return turn ? heldStateStatus() : 1;
}

// Must be called with stateOrders held. 0 means nothing was posted, 1 not acknowledged, 2 taken
// and 3 failed; the child's own result word uses 0 for success.
int WorkerProcessLink::heldStateStatus() const {
    if (!hasHeader() || pendingStateSeq == 0) return 0;
    const LinkHeader& h = *objects->header;
    if (linkLoad(h.stateAck) != pendingStateSeq) return 1;
    return linkLoad(h.stateResult) == 0 ? 2 : 3;
}

// One deadline covers the whole call: getting the turn, waiting out a posted state and waiting for
// the answer. `out` is filled only on success.
bool WorkerProcessLink::fetchPluginState(std::vector<uint8_t>& out, uint32_t& prepareSeq, Deadline due) {
    out.clear();
    if (!hasHeader() || !objects->state || !isLoaded()) return false;
    std::unique_lock<std::mutex> turn;
    // A held state on its way to the child is taken first.
    if (!takeStateTurn(turn, due) || !awaitChild([&] { return heldStateStatus() != 1; }, due)) return false;
    LinkHeader& h = *objects->header;
    const uint32_t seq = ++stateOrderCounter == 0 ? ++stateOrderCounter : stateOrderCounter;
    // A result left from the last order must not pass for this one's.
    linkStore(h.stateSize, 0u);
    linkStore(h.stateResult, 0u);
    linkStore(h.stateOp, 1u);
    linkStore(h.stateSeq, seq);
    SetEvent(objects->event);
    if (!awaitChild([&] { return linkLoad(h.stateAck) == seq; }, due)) return false;
    const uint32_t size = linkLoad(h.stateSize);
    // The size was written by the other process, so it is checked before it bounds the copy. The 0
    // stored earlier fails this test if the child never set a size.
    if (linkLoad(h.stateResult) != 0 || size < 1 || size > kMaxStateBytes) return false;
    out.assign(objects->state, objects->state + size);
    prepareSeq = linkLoad(h.statePrepareSeq);
    return true;
}

// ---- segment runs ----

bool WorkerProcessLink::postSegmentParams(const NodeStateRecord* records, int count, const uint32_t* order,
                                          int orderCount) {
    // Too many records are refused, while an order list that is too long is cut to 32 ids. A null
    // or empty order stores a count of 0. Calls must not overlap, as two at once would make the
    // generation even in the middle of a copy.
    if (!hasSegmentArea() || !records || count < 1 || count > int(kLinkMaxNodes)) return false;
    SegmentArea& area = *objects->segment;
    // Makes the generation odd while the data changes, and the second addition makes it even
    // again: 4 becomes 5 during the copy and 6 after it.
    linkAdd(area.paramGeneration, uint64_t{1});
    std::memcpy(static_cast<void*>(area.params), records, sizeof(NodeStateRecord) * size_t(count));
    linkStore(area.paramCount, uint32_t(count));
    const uint32_t ids = (order && orderCount > 0) ? std::min<uint32_t>(uint32_t(orderCount), kLinkMaxNodes) : 0;
    if (ids > 0) std::memcpy(area.order, order, sizeof(uint32_t) * ids);
    linkStore(area.orderCount, ids);
    linkAdd(area.paramGeneration, uint64_t{1});
    SetEvent(objects->event);
    return true;
}

// True once the child has echoed the current generation. 0 means nothing was ever posted and an
// odd number means a post is still copying. After the first post both words must read 2.
bool WorkerProcessLink::segmentParamsApplied() const {
    if (!hasSegmentArea()) return false;
    const uint64_t generation = linkLoad(objects->segment->paramGeneration);
    return generation != 0 && (generation & 1) == 0 && linkLoad(objects->segment->paramsApplied) == generation;
}

uint32_t WorkerProcessLink::segmentCount() const {
    return hasSegmentArea() ? linkLoad(objects->segment->builtCount) : 0;
}

uint32_t WorkerProcessLink::segmentEditorOpenMask() const {
    return hasSegmentArea() ? linkLoad(objects->segment->editorOpenMask) : 0;
}

uint64_t WorkerProcessLink::segmentShortDelayCount() const {
    return hasSegmentArea() ? linkLoad(objects->segment->shortDelayBlocks) : 0;
}

// Copies the telemetry between two reads of its sequence number. An odd or changed number gives 0,
// and `out` may by then hold a partial copy, so only the returned count of entries may be used.
int WorkerProcessLink::segmentTelemetry(NodeTelemetry* out, int capacity) {
    if (!hasSegmentArea() || !out || capacity < 1) return 0;
    const SegmentArea& area = *objects->segment;
    const uint64_t seq = linkLoad(area.telemetrySeq);
    if (seq == 0 || (seq & 1)) return 0;
    const uint32_t n = std::min({linkLoad(area.telemetryCount), kLinkMaxNodes, uint32_t(capacity)});
    std::memcpy(static_cast<void*>(out), area.telemetry, sizeof(NodeTelemetry) * n);
    return linkLoad(area.telemetrySeq) == seq ? int(n) : 0;
}

bool WorkerProcessLink::postSegmentState(uint32_t nodeId, const uint8_t* bytes, size_t size) {
    if (!hasSegmentArea() || !bytes || !isLoaded() || size < 1 || size > kMaxStateBytes) return false;
    // As with a plugin's state, a busy turn or an unanswered order gives false at once, so the
    // payload is not overwritten under the child.
    const std::unique_lock<std::mutex> turn(stateOrders, std::try_to_lock);
    if (!turn || heldSegmentStateStatus() == 1) return false;
    SegmentArea& area = *objects->segment;
    std::memcpy(area.segStatePayload, bytes, size);
    // The next number is taken from the shared word, so posts and fetches draw on one sequence.
    // Holding the turn keeps two callers from picking the same number.
    const uint32_t seq = linkLoad(area.segStateSeq) + 1;
    linkStore(area.segStateSize, uint32_t(size));
    linkStore(area.segStateResult, 0u);
    linkStore(area.segStateNode, nodeId);
    linkStore(area.segStateOp, 2u);
    linkStore(area.segStateSeq, seq);
    segmentStateSeq = seq;
    SetEvent(objects->event);
    return true;
}

int WorkerProcessLink::segmentStateOrderStatus() const {
    const std::unique_lock<std::mutex> turn(stateOrders, std::try_to_lock);
    return turn ? heldSegmentStateStatus() : 1;
}

// Must be called with stateOrders held. The codes are those of heldStateStatus(), but a fetch
// counts here too, since it also records its number.
int WorkerProcessLink::heldSegmentStateStatus() const {
    if (!hasSegmentArea() || segmentStateSeq == 0) return 0;
    const SegmentArea& area = *objects->segment;
    if (linkLoad(area.segStateAck) != segmentStateSeq) return 1;
    return linkLoad(area.segStateResult) == 0 ? 2 : 3;
}

bool WorkerProcessLink::fetchSegmentState(uint32_t nodeId, std::vector<uint8_t>& out, uint32_t& prepareSeq,
                                          Deadline due) {
    // `out` is cleared before any test, so a failed fetch leaves it empty. The deadline is shared
    // by all the waits below.
    out.clear();
    if (!hasSegmentArea() || !isLoaded()) return false;
    std::unique_lock<std::mutex> turn;
    // A held state on its way to one of the run's nodes is taken first.
    if (!takeStateTurn(turn, due) || !awaitChild([&] { return heldSegmentStateStatus() != 1; }, due)) return false;
    SegmentArea& area = *objects->segment;
    const uint32_t seq = linkLoad(area.segStateSeq) + 1;
    linkStore(area.segStateSize, 0u);
    linkStore(area.segStateResult, 0u);
    linkStore(area.segStateNode, nodeId);
    linkStore(area.segStateOp, 1u);
    linkStore(area.segStateSeq, seq);
    // Recorded before the wait, so a fetch that times out still counts as under way and holds back
    // later posts until the child acknowledges it.
    segmentStateSeq = seq;
    SetEvent(objects->event);
    if (!awaitChild([&] { return linkLoad(area.segStateAck) == seq; }, due)) return false;
    const uint32_t size = linkLoad(area.segStateSize);
    if (linkLoad(area.segStateResult) != 0 || size < 1 || size > kMaxStateBytes) return false;
    // Copied while the turn is still held, because the next order may reuse the payload.
    out.assign(area.segStatePayload, area.segStatePayload + size);
    prepareSeq = linkLoad(area.segStatePrepareSeq);
    return true;
}
