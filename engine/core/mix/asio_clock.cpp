/*
 * Paces mix passes on an ASIO driver's buffer switches by comparing its running callback counts
 * with what earlier passes consumed. In a pass, readClockMaster copies the host's state and
 * settles the hold; then waitAsioTick waits on the buffer event or, during a hold,
 * resumeOnHeldEvent may end it; accountAsioTick finally records the counts as consumed. The
 * tracker and the hold live in the mix clock's state and carry over between passes, while the view
 * and the wake serve one pass.
 */
#include "engine/core/mix/asio_clock.h"

#include <algorithm>
#include <cstring>

#include "engine/core/asio/asio_master_state.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "platform/win/sync.h"

namespace {

constexpr int32_t kLargestBlock = 8192;
constexpr uint32_t kFoldCeiling = 1440;
constexpr uint64_t kJoinLatchMs = 1000;

AsioClockState& clockOf(const MixRecords& records) noexcept { return records.mix.mixClock.asio; }

// Counts noted under another ring generation are not compared, so after a change the next ASIO
// pass starts afresh, with no folding and no skipped switches.
bool matches(const AsioTickTracker& tracker, const ClockMasterView& view) noexcept {
    return tracker.valid && tracker.generation == view.ringGeneration;
}

// The exchange takes the pending flag, so a join is counted once whichever caller comes first.
void countJoin(AsioMasterState& master) noexcept {
    if (master.joinPending.exchange(false)) master.clockJoins.fetch_add(1);
}

void copyName(ClockMasterView& view, const std::string& name) noexcept {
    const size_t n = std::min(name.size(), sizeof view.masterName - 1);
    std::memcpy(view.masterName, name.data(), n);
    view.masterName[n] = 0;
}

}  // namespace

uint32_t asioWaitTimeoutMs(int32_t blockFrames) noexcept {
    // 512 frames give (512000 + 47999) / 48000 = 11, so 111 ms; a block out of range gives 171 +
    // 100 = 271 ms.
    const int64_t b = (blockFrames < 1 || blockFrames > kLargestBlock) ? kLargestBlock : blockFrames;
    return uint32_t((b * 1000 + 47999) / 48000 + 100);
}

void withholdAsioClock(const MixRecords& records, uint64_t seq, uint64_t timeMs) noexcept {
    AsioClockState& clock = clockOf(records);
    clock.withheldSeq = seq;
    clock.timeoutRun = 0;
    clock.withholding = true;
    // Forgetting the tracker keeps switches missed during the hold from being folded into the
    // first ASIO pass after it.
    clock.tracker.valid = false;
    if (records.asio) records.asio->withholdStart.store(timeMs);
}

void resumeAsioClock(const MixRecords& records, uint64_t nowMs) noexcept {
    AsioClockState& clock = clockOf(records);
    clock.withholding = false;
    clock.resyncRequest = true;
    clock.timeoutRun = 0;
    // Renewed so that a hold begun by later time-outs dates from this resume, not from a wake
    // before the hold.
    clock.lastWakeMs = nowMs;
    if (!records.asio) return;
    records.asio->withholdStart.store(0);
    countJoin(*records.asio);
    records.asio->joinLatched.store(false);
}

void readClockMaster(const MixRecords& records, ClockMasterView& view, uint64_t nowMs) noexcept {
    AsioClockState& clock = clockOf(records);
    clock.hostReadable = false;
    if (!view.lockHeld || !records.asio) return;
    AsioMasterState& master = *records.asio;
    const AsioEngine& host = master.host;
    view.masterPresent = host.driver && host.running;
    view.bufferEvent = view.masterPresent ? host.bufferEvent : nullptr;
    view.eventActive = view.bufferEvent != nullptr;
    view.blockFrames = host.preferredSize;
    view.inputRingCapacity = host.inputRingCapacity;
    view.ringGeneration = host.ringGeneration;
    view.sampleRate = host.sampleRate;
    copyName(view, master.asioMasterName);
    clock.hostReadable = view.masterPresent;

    const uint64_t entered = host.callbacksEntered.load(std::memory_order_acquire);
    const uint64_t atStart = host.callbacksAtStart;
    const bool named = view.masterName[0] != 0;
    // A count still equal to the one at start means no switch yet; waiting on the event now could
    // cost the pass a whole time-out, so the timer paces meanwhile.
    if (!clock.withholding && view.eventActive && named && entered == atStart) withholdAsioClock(records, atStart, nowMs);
    // A restart during the hold raises the bar: held at 100 and restarted at 250, the master must
    // reach 251, so switches from before the restart cannot end the hold.
    if (clock.withholding && view.masterPresent && atStart > clock.withheldSeq) clock.withheldSeq = atStart;
    if (named) {
        if (clock.withholding && view.masterPresent && entered >= clock.withheldSeq + 1) {
            resumeAsioClock(records, nowMs);
        } else if (!clock.withholding && view.masterPresent && entered > atStart && master.joinPending.load()) {
            countJoin(master);
            master.joinLatched.store(false);
        }
    } else {
        // With no master named there is nothing to join: the hold and a pending join are dropped
        // uncounted.
        if (!clock.withholding && !master.joinPending.load() && !master.joinLatched.load()) return;
        clock.withholding = false;
        clock.timeoutRun = 0;
        master.withholdStart.store(0);
        master.joinPending.store(false);
        master.joinLatched.store(false);
    }
    // Latches a join that is slow to come: no master runs, or the hold still stands 1000 ms after
    // joinStart. clockPass then stops keeping the previous device block for a held master and
    // falls back to the timer's 480.
    if (!master.joinLatched.load() && master.joinPending.load() &&
        (!view.masterPresent || (clock.withholding && nowMs >= master.joinStart + kJoinLatchMs)))
        master.joinLatched.store(true);
    if (clock.withholding) {
        // Moving the event aside sends waitForTick down its timer branch, where the event can
        // still wake it.
        view.heldEvent = view.bufferEvent;
        view.bufferEvent = nullptr;
        view.eventActive = false;
        view.withheld = true;
    }
}

bool resumeOnHeldEvent(const MixRecords& records, ClockMasterView& view, TickWake& wake, uint64_t nowMs) noexcept {
    AsioClockState& clock = clockOf(records);
    if (!records.asio || !view.heldEvent) return false;
    const AsioEngine& host = records.asio->host;
    // The event may stem from a switch the hold already covers, so the entered count decides. On
    // false the caller carries on as a timer pass.
    if (host.callbacksEntered.load(std::memory_order_acquire) < clock.withheldSeq + 1) return false;
    wake.signalled = host.lastSignalledCallback.load(std::memory_order_acquire);
    wake.woken = false;
    resumeAsioClock(records, nowMs);
    view.eventActive = true;
    view.withheld = false;
    view.bufferEvent = view.heldEvent;
    view.heldEvent = nullptr;
    return true;
}

bool waitAsioTick(const MixRecords& records, const ClockMasterView& view, TickWake& wake, int32_t& frames,
                  bool paced) noexcept {
    AsioClockState& clock = clockOf(records);
    AsioHealth& health = records.published.health.asio;
    // Dereferenced unchecked: callers must test eventActive first, which is set only when the
    // master's record exists.
    const AsioEngine& host = records.asio->host;
    AsioTickTracker& tracker = clock.tracker;
    const bool tracked = matches(tracker, view);
    if (tracked && host.callbacksDone.load(std::memory_order_acquire) < tracker.lastEntered)
        health.switchOverlaps.add(1);
    const DWORD timeout = asioWaitTimeoutMs(view.blockFrames);
    uint64_t s = host.lastSignalledCallback.load(std::memory_order_acquire);
    bool timedOut = false;
    wake = TickWake{s, false};
    // A switch no earlier pass consumed is this pass's without a wait.
    if (!(tracked && s > tracker.lastSignalled) && paced) {
        for (;;) {
            const DWORD r = WaitForSingleObject(view.bufferEvent, timeout);
            if (r == WAIT_TIMEOUT) {
                timedOut = true;
                break;
            }
            s = host.lastSignalledCallback.load(std::memory_order_acquire);
            // A failed wait ends the loop as neither woken nor timed out, since repeating it could
            // spin.
            if (r != WAIT_OBJECT_0) {
                wake = TickWake{s, false};
                break;
            }
            wake = TickWake{s, true};
            // An unchanged count means the wake brought no new switch, so the wait starts over
            // with the full time-out.
            if (tracked && s == tracker.lastSignalled) {
                health.staleWakes.add(1);
                continue;
            }
            break;
        }
    }
    if (!timedOut && matches(tracker, view) && wake.signalled > tracker.lastSignalled && frames > 0) {
        // Folding grows the pass by whole blocks up to 1440 frames: at 480, five new switches give
        // min(5, 3) = 3 blocks, or 1440 frames. A block above 720 is never folded.
        const int32_t most = int32_t(kFoldCeiling) / frames;
        if (most >= 2) frames *= int32_t(std::min<uint64_t>(wake.signalled - tracker.lastSignalled, uint64_t(most)));
    }
    return timedOut;
}

void accountAsioTick(const MixRecords& records, const ClockMasterView& view, bool asioPaced, const TickWake& wake,
                     int32_t passFrames, int64_t* gateFrames) noexcept {
    AsioClockState& clock = clockOf(records);
    AsioTickTracker& tracker = clock.tracker;
    clock.foldFrames = 0;
    clock.inFlightFrames = 0;
    if (!asioPaced || !records.asio) {
        tracker.valid = false;
        clock.resyncRequest = false;
        return;
    }
    AsioHealth& health = records.published.health.asio;
    const uint64_t block = uint64_t(std::max(view.blockFrames, 1));
    const uint64_t e = records.asio->host.callbacksEntered.load(std::memory_order_acquire);
    const uint64_t s = wake.signalled;
    // Switches entered after the one that woke the pass: s = 10 and e = 11 at block 480 leave 480
    // frames in flight.
    if (e > s) clock.inFlightFrames = uint32_t(std::min<uint64_t>((e - s) * block, 8192));
    const bool tracked = matches(tracker, view);
    if (gateFrames && *gateFrames >= 0) {
        *gateFrames = 0;
        if (tracked && wake.woken) {
            const uint64_t d = e > s ? e - s : 0;
            // The gate spans the switches in flight plus the pass itself: d = 1 with block and
            // pass of 480 gives 960 frames.
            if (d == 0) health.gateOpen.add(1);
            else if (d == 1) health.gateInFlight.add(1);
            else health.gateBehind.add(1);
            *gateFrames = int64_t(std::min<uint64_t>(block * d + uint64_t(std::max(passFrames, 0)), 4294967295ull));
        } else if (tracked) {
            // The switch was taken without the event waking the pass, so the gate stays 0.
            health.gateOwed.add(1);
        }
    }
    // Must be worked out before the tracker is overwritten below. From lastEntered 10 to e = 13
    // two switches were skipped, and foldFrames becomes 3 x 480 = 1440.
    const uint64_t skipped = (tracked && e > tracker.lastEntered) ? e - tracker.lastEntered - 1 : 0;
    tracker.lastSignalled = s;
    tracker.lastEntered = e;
    tracker.generation = view.ringGeneration;
    tracker.valid = true;
    if (skipped) health.folds.add(skipped);
    clock.foldFrames = uint32_t(std::min<uint64_t>((skipped + 1) * block, 8192));
    // The request stays set through the channel intake, which runMixPass runs before this call.
    clock.resyncRequest = false;
}
