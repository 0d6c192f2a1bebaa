/*
 * Implements the gate with one mutex, a reader count and a writer flag that is raised before the
 * readers have left, which is what holds new runs back.
 */
#include "engine/persona/run_gate.h"

uint32_t& threadRunHolds() {
    thread_local uint32_t holds = 0;
    return holds;
}

void RunGate::enterShared() {
    std::unique_lock<std::mutex> lock(mutex);
    writerCleared.wait(lock, [&] { return !writer; });
    ++readers;
}

void RunGate::leaveShared() {
    std::lock_guard<std::mutex> lock(mutex);
    if (readers > 0) --readers;
    if (writer && readers == 0) readersLeft.notify_one();
}

bool RunGate::tryExclusiveUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Both waits share one deadline, so the total wait is bounded.
    if (!writerCleared.wait_until(lock, deadline, [&] { return !writer; })) return false;
    writer = true;
    if (readersLeft.wait_until(lock, deadline, [&] { return readers == 0; })) return true;
    writer = false;
    // Runs that queued behind the abandoned attempt must be woken here.
    writerCleared.notify_all();
    return false;
}

void RunGate::leaveExclusive() {
    std::lock_guard<std::mutex> lock(mutex);
    writer = false;
    writerCleared.notify_all();
}

bool RunGate::teardownWaiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return writer;
}
