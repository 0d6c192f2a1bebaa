/*
 * Each reconcile pass compares a slot's stored request with the stream behind it and makes at most
 * one open attempt, leaving retries to later passes. applyRequest only records what is wanted;
 * taking down and opening happen in reconcile, through SlotStreams. An open's outcome goes from
 * openGuarded into noteOpenResult, which also consumes the exclusiveElsewhere flag, so that flag
 * has to be raised while the open is still running. The slots share one healLog, which is reset
 * before each use and then copied into the slot's own snapshot under a lock.
 */
#include "engine/devices/slot_reconciler.h"

#include <chrono>
#include <exception>

#include "platform/win/audio_client.h"

namespace {

uint64_t steadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint32_t bit(int index) { return 1u << static_cast<uint32_t>(index); }

}  // namespace

// A heal appends its start and then at most a failure or a give-up, so two records are enough; a
// further one is only counted in overflow and its content is dropped.
void HealLog::append(uint16_t code, uint64_t argument) {
    if (count >= 2) {
        ++overflow;
        return;
    }
    codes[count] = code;
    arg0[count] = argument;
    ++count;
}

SlotReconciler::SlotReconciler(SlotStreams& s, int slotCount, bool input, std::function<uint64_t()> clock)
    : openFailures(static_cast<size_t>(slotCount), 0),
      streams(s),
      inputSide(input),
      clockMs(std::move(clock)),
      slots(static_cast<size_t>(slotCount)),
      healSnapshots(static_cast<size_t>(slotCount)),
      openErrors(static_cast<size_t>(slotCount)) {}

void SlotReconciler::applyRequest(int index, DeviceRequest r) {
    if (index < 0 || index >= static_cast<int>(slots.size())) return;
    DeviceSlot& s = slots[index];
    // A healthy stream already on the requested device plays on: only the request is replaced, and
    // the retry fields stay as they are.
    if (r.kind != kRequestNothing && streams.active(index) && !streams.lost(index) && s.appliedOpen &&
        sameDevice(s.applied, r)) {
        s.requested = true;
        s.request = std::move(r);
        return;
    }
    s.requested = true;
    // The retry delay is computed from this count, so asking again for the same device keeps it,
    // although clearing attempted below lets the next pass try at once.
    if (!sameDevice(s.request, r)) s.exclusiveFailures = 0;
    s.request = std::move(r);
    s.attempted = false;
    // A deselect keeps the count of the failing reopens: the give-up event
    // reports it, and the next reconcile clears it.
    if (s.request.kind != kRequestNothing) s.failureCount = 0;
    s.gaveUpReported = false;
}

void SlotReconciler::reconcile(int c) {
    if (c < 0 || c >= static_cast<int>(slots.size())) return;
    DeviceSlot& s = slots[c];
    if (streams.offered(c)) return;
    const bool active = streams.active(c);
    const bool lost = active && streams.lost(c);
    if (active && !lost) {
        if (s.appliedOpen && sameDevice(s.applied, s.request) && !streams.planOutdated(s)) {
            s.failureCount = 0;
            s.attempted = false;
            s.gaveUpReported = false;
            return;
        }
        // A running stream in a slot that never received a request is left alone.
        if (!s.requested) return;
    }
    bool heal = false;
    if (active) {
        uint64_t t0 = 0;
        bool invalidated = false;
        if (lost) {
            t0 = steadyMicros();
            healLog.reset();
            healLog.append(kEventHealStarted);
            heal = true;
            // Asked before the take-down releases the drain that knows.
            invalidated = !streams.lostToLossRule(c);
        }
        streams.takeDown(c);
        s.appliedOpen = false;
        s.attempted = false;
        s.openName.clear();
        if (heal) noteHeal(t0);
        // Counted once the mix thread has let the stream go, as the heal is:
        // the drop watch settles the drops of that pass on the close.
        if (invalidated) invalidatedCloses.fetch_add(1);
    }
    if (s.request.kind != kRequestNothing) {
        // The take-down above clears attempted, so a lost stream is reopened in the same pass;
        // only the tries after a failure wait.
        if (s.attempted && clockMs() < s.lastAttemptMs + retryDelayMs(s.exclusiveFailures)) return;
        s.attempted = true;
        const bool ok = openGuarded(c);
        // Read again after the open returns, so the time a slow open takes does not shorten the
        // wait before the next try.
        s.lastAttemptMs = clockMs();
        if (ok) {
            s.applied = s.request;
            s.appliedOpen = true;
            s.failureCount = 0;
            s.gaveUpReported = false;
            s.reopenFailing = false;
        } else {
            ++s.failureCount;
            ++openFailures[c];
            if (inputSide) streams.forgetLowLatencyLoss(s.request.endpointId);
        }
        noteOpenResult(c, ok);
        if (heal) {
            if (!ok) {
                healLog.append(kEventHealFailed);
                s.reopenFailing = true;
            }
            publishHeal(c);
        }
        return;
    }
    if (heal) {
        healLog.append(kEventGaveUp, s.failureCount);
        // With nothing requested any more, the heal ends as a give-up in the same log as its start
        // record.
        publishHeal(c);
    } else if (s.reopenFailing && !s.gaveUpReported) {
        // Reached when the channel is deselected while reopens were failing: after three failed
        // tries the event carries 3, and the count is cleared below.
        healLog.reset();
        healLog.append(kEventGaveUp, s.failureCount);
        publishHeal(c);
        s.gaveUpReported = true;
    }
    s.attempted = false;
    s.failureCount = 0;
    s.reopenFailing = false;
    clearRetryState(c);
}

bool SlotReconciler::openGuarded(int c) {
    DeviceSlot& s = slots[c];
    const DeviceRequest& r = s.request;
    const bool endpointKind = r.kind == kRequestEndpoint || r.kind == kRequestAsioEndpoint;
    const bool opensAnything = inputSide ? (r.kind != kRequestNothing && r.kind <= kRequestAsioEndpoint) : endpointKind;
    if (!opensAnything || (r.kind != kRequestBusSource && r.endpointId.empty())) return false;
    try {
        const bool ok = streams.open(c, s);
        // The open decides whether the endpoint runs through ASIO, and the request takes on that
        // kind before reconcile copies it into applied.
        if (ok && endpointKind) s.request.kind = s.asio ? kRequestAsioEndpoint : kRequestEndpoint;
        return ok;
    } catch (const std::exception& e) {
        openErrors[c] = std::string(e.what()).substr(0, 255);
    } catch (...) {
        openErrors[c] = "an exception that is not a std::exception";
    }
    if (onOpenThrew) onOpenThrew(c, openErrors[c]);
    return false;
}

// The exclusive mark counts for one open only: it is used and cleared here whatever the outcome,
// so it cannot colour the next slot's result. A failed bus source on the input side is not counted
// as a failure and leaves both mask bits clear.
void SlotReconciler::noteOpenResult(int i, bool ok) {
    DeviceSlot& s = slots[i];
    const bool counted = !(inputSide && s.request.kind == kRequestBusSource);
    bool exclusive = false;
    if (!ok && counted && exclusiveElsewhere) {
        exclusive = true;
        ++s.exclusiveFailures;
    } else {
        s.exclusiveFailures = 0;
    }
    exclusiveElsewhere = false;
    openExclusiveMask.fetch_and(~bit(i));
    if (!ok && counted) {
        openFailedMask.fetch_or(bit(i));
    } else {
        openFailedMask.fetch_and(~bit(i));
    }
    // Set last, after the failed bit, and cleared first above, so this function never shows an
    // exclusive refusal without a failure.
    if (exclusive) openExclusiveMask.fetch_or(bit(i));
}

void SlotReconciler::clearRetryState(int i) {
    slots[i].exclusiveFailures = 0;
    openFailedMask.fetch_and(~bit(i));
    openExclusiveMask.fetch_and(~bit(i));
}

void SlotReconciler::noteDeviceInUse(HRESULT hr, const std::string& endpointId) {
    if (hr != AUDCLNT_E_DEVICE_IN_USE) return;
    if (holdsExclusively(endpointId)) return;  // this engine holds it
    exclusiveElsewhere = true;
}

bool SlotReconciler::holdsExclusively(const std::string& endpointId) const {
    for (const DeviceSlot& s : slots) {
        if (s.openExclusive && s.openName == endpointId) return true;
    }
    return false;
}

HealLog SlotReconciler::healSnapshot(int index) const {
    std::lock_guard<std::mutex> lock(snapshotMutex);
    return healSnapshots[index];
}

void SlotReconciler::noteHotplugRetries(uint64_t generation) {
    if (generation == seenHotplugGeneration) return;
    seenHotplugGeneration = generation;
    for (DeviceSlot& s : slots) {
        // Clearing attempted skips the rest of the wait, so slots refused for exclusive use try
        // again at the next reconcile after a device change.
        if (s.exclusiveFailures > 0) s.attempted = false;
    }
}

void SlotReconciler::publishHeal(int index) {
    {
        std::lock_guard<std::mutex> lock(snapshotMutex);
        HealLog& snapshot = healSnapshots[index];
        // healLog does not carry the slot's publication count, so the count is saved across the
        // copy: a snapshot at version 4 becomes version 5.
        const uint64_t version = snapshot.version;
        snapshot = healLog;
        snapshot.version = version + 1;
    }
    // Called after the lock is released, so the callback may itself ask for healSnapshot without
    // deadlocking.
    if (onHealPublished) onHealPublished(index, healLog);
}

void SlotReconciler::noteHeal(uint64_t startMicros) {
    uint64_t us = steadyMicros() - startMicros;
    if (us >= 4294967294u) us = 4294967294u;
    // A take-down shorter than a microsecond counts as 1, so a maximum of 0 means that no heal has
    // been recorded.
    if (us == 0) us = 1;
    uint32_t seen = healMaxMicros.load();
    // A failed exchange reloads seen, so the loop ends once the value is stored or a larger one is
    // found.
    while (us > seen && !healMaxMicros.compare_exchange_weak(seen, static_cast<uint32_t>(us))) {
    }
    heals.fetch_add(1);
}
