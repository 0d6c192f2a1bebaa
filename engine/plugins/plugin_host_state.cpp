// The plugin host's state reads and deliveries, its once-per-run latency
// line and the window report lines of its children.
#include <chrono>

#include "engine/base/console_line.h"
#include "engine/plugins/plugin_host.h"
#include "engine/plugins/plugin_host_lines.h"
#include "engine/plugins/plugin_state_digest.h"

namespace {

// A held state whose run has not loaded is kept for 45 seconds.
constexpr int64_t kHeldStateLifeNs = 45'000'000'000;

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string formatWindowReport(uint32_t nodeId, const std::string& label, const WindowReport& report) {
    std::string line = "[vocari-engine] plugin node " + std::to_string(nodeId);
    switch (report.outcome) {
    case 1:
        line += " window opened: " + std::to_string(report.width) + "x" + std::to_string(report.height) + " at " +
                std::to_string(report.left) + "," + std::to_string(report.top) +
                (report.onScreen != 0 ? ", on a screen" : ", on no screen");
        break;
    case 2: line += " window did not open: the plugin gave no window when asked for it"; break;
    case 3: line += " window did not open: the plugin says it has no window"; break;
    default: line += " window report not understood (outcome " + std::to_string(report.outcome) + ")"; break;
    }
    return line + " (" + label + ")";
}

bool PluginHost::beginStateRead(uint32_t nodeId, PluginStateRead& read) {
    read = {};
    read.nodeId = nodeId;
    // Until the rack of the node's new run is installed, the old run's child plays it.
    if (WorkerProcessLink* playing = playingRetiredLink(nodeId)) {
        pinForRead(playing, read);
        return true;
    }
    // Installed, but its child has not taken the state it is given yet.
    for (const PluginRun& run : runs) {
        const int i = nodeIndex(run, nodeId);
        if (i >= 0 && !run.heldStates[size_t(i)].blob.empty()) {
            read.bytes = run.heldStates[size_t(i)].blob;
            read.ok = true;
            return true;
        }
    }
    PluginRun* run = runHolding(nodeId);
    if (!run || !run->link || !run->link->isLoaded()) return false;
    pinForRead(run->link.get(), read);
    return true;
}

// Unlike beginStateRead, this asks only the run that holds the node, not a retired link that may
// still play it, and gives up unless the node's pluginRef is exactly the one given.
bool PluginHost::beginCarriedStateRead(uint32_t nodeId, const std::string& pluginRef, PluginStateRead& read) {
    read = {};
    read.nodeId = nodeId;
    PluginRun* run = runHolding(nodeId);
    if (!run || !run->link || run->nodes[size_t(nodeIndex(*run, nodeId))].pluginRef != pluginRef) return false;
    const HeldPluginState& held = run->heldStates[size_t(nodeIndex(*run, nodeId))];
    if (!held.blob.empty()) {
        read.bytes = held.blob;
        read.ok = true;
        return true;
    }
    if (!run->link->isLoaded()) return false;
    pinForRead(run->link.get(), read);
    return true;
}

// Takes two debts on the link: the pin, returned by finishStateRead, and the owed read, returned
// by settleOwedRead. The read must reach finishStateRead, or the link stays pinned.
void PluginHost::pinForRead(WorkerProcessLink* link, PluginStateRead& read) {
    pin(link);
    read.link = link;
    read.owed = true;
    link->oweStateRead();
}

// Uses only the read and its pinned link, not runs. A read answered from held bytes has no link
// and keeps its result. A child with a segment area is asked by node id.
void PluginHost::makeStateRead(PluginStateRead& read, WorkerProcessLink::Deadline due) {
    if (!read.link) return;
    read.ok = read.link->hasSegmentArea() ? read.link->fetchSegmentState(read.nodeId, read.bytes, read.sequence, due)
                                          : read.link->fetchPluginState(read.bytes, read.sequence, due);
    settleOwedRead(read);
}

// The flag makes the settling happen once, whether makeStateRead did it or finishStateRead has to
// for a read that was not made.
void PluginHost::settleOwedRead(PluginStateRead& read) {
    if (!read.owed) return;
    read.owed = false;
    read.link->stateReadSettled();
}

void PluginHost::finishStateRead(PluginStateRead& read) {
    if (!read.link) return;
    settleOwedRead(read);
    unpin(read.link);
    if (!read.ok) return;
    // After unpin the link is only compared by address. A link that no run owns any more matches
    // nothing, so its read leaves the prepare states alone.
    for (PluginRun& run : runs)
        if (run.link.get() == read.link && nodeIndex(run, read.nodeId) >= 0) return applyStateRead(run, read);
}

// What a state read of the run's own child tells of the node: a changed
// state, and whether a plugin that could not prepare is worth another try.
void PluginHost::applyStateRead(PluginRun& run, const PluginStateRead& read) {
    const uint64_t digest = stateDigest(read.bytes.data(), read.bytes.size());
    NodePrepareState& state = run.prepareStates[size_t(nodeIndex(run, read.nodeId))];
    // Zero stands for no digest yet, so the first read prints nothing.
    if (state.lastDigest != 0 && state.lastDigest != digest)
        printPluginStateChanged(read.nodeId, read.bytes.size());
    const bool unprepared = state.unprepared != 0;
    state.lastDigest = digest;
    if (!unprepared) return;
    const uint32_t sequence = read.sequence;
    // Signed distance from the last outcome, good across wraparound: with outcome 7, a read at 6
    // gives -1 and is ignored, while one at 8 gives 1 and is parked.
    const int32_t age = int32_t(sequence - state.outcomeSequence);
    if (sequence != state.outcomeSequence && age < 1) return;
    if (sequence == state.outcomeSequence && !run.prepareInFlight) {
        // The state is no longer the one the plugin failed with, so the retry need not wait for
        // its deadline.
        if (state.unpreparedDigest != 0 && state.unpreparedDigest != digest) run.retryNow = 1;
        return;
    }
    // Newer than the outcome, or a prepare is running: the next outcome settles it.
    state.checkPending = 1;
    state.checkDigest = digest;
    state.checkSequence = sequence;
}

// Keeps a copy for reportLatency to deliver, replacing any earlier state of the node and starting
// its delivery afresh. Empty input is ignored because an empty blob marks that nothing is held.
void PluginHost::holdPluginState(uint32_t nodeId, const uint8_t* bytes, uint64_t size) {
    if (!bytes || size == 0) return;
    PluginRun* run = runHolding(nodeId);
    if (!run) return;
    printPluginStateHeld(nodeId, size);
    HeldPluginState& held = run->heldStates[size_t(nodeIndex(*run, nodeId))];
    held.blob.assign(bytes, bytes + size);
    held.sent = 0;
    held.deadline = steadyNowNs() + kHeldStateLifeNs;
    // Provisional: replacing a state adds to the count again, and reportLatency stores a fresh
    // total.
    pendingStateCount.fetch_add(1, std::memory_order_relaxed);
}

bool PluginHost::runHasPendingState(const std::vector<uint32_t>& nodeIds) const {
    for (const PluginRun& run : runs)
        for (uint32_t id : nodeIds) {
            const int i = nodeIndex(run, id);
            if (i >= 0 && !run.heldStates[size_t(i)].blob.empty()) return true;
        }
    return false;
}

// Besides printing latency, each call moves the held states on by a step: wait for the child to
// load, post, watch the order's status, release. A delivery needs repeated calls to complete.
void PluginHost::reportLatency() {
    for (PluginRun& run : runs) {
        if (run.latencyReported || !run.link || !run.link->isLoaded()) continue;
        run.latencyReported = 1;
        printPluginLatency(run.nodes.empty() ? 0 : run.nodes.front().nodeId, run.nodes.size() >= 2,
                           run.link->reportedLatency(), run.link->preparedBlock(), run.link->latencySamples());
    }
    const int64_t now = steadyNowNs();
    uint64_t waiting = 0;
    for (PluginRun& run : runs) {
        for (size_t i = 0; i < run.heldStates.size(); ++i) {
            HeldPluginState& held = run.heldStates[i];
            if (held.blob.empty()) continue;
            const uint32_t nodeId = run.nodes[i].nodeId;
            if (!run.link || !run.link->isLoaded()) {
                // A state expires only while its run is not loaded, and is then dropped without a
                // line.
                if (held.deadline < now) {
                    held.blob.clear();
                    held.sent = 0;
                } else {
                    ++waiting;
                }
                continue;
            }
            if (!held.sent) {
                ++waiting;
                const bool posted = run.isSegment()
                                        ? run.link->postSegmentState(nodeId, held.blob.data(), held.blob.size())
                                        : run.link->postPluginState(held.blob.data(), held.blob.size());
                // A failed post leaves sent at 0, so the next call posts again.
                if (posted) held.sent = 1;
                continue;
            }
            // Status 2 is success and anything below it is still open. Without a segment only 3 is
            // a refusal and higher values keep waiting; with one, every value above 2 is a
            // refusal.
            const int status = run.isSegment() ? run.link->segmentStateOrderStatus() : run.link->stateOrderStatus();
            if (status < 2 || (!run.isSegment() && status > 3)) {
                ++waiting;
                continue;
            }
            printPluginStateRestored(nodeId, held.blob.size(), status == 2);
            // The new state may be what an unprepared plugin needed, so its next prepare skips the
            // deadline.
            if (status == 2 &&
                std::find(run.unpreparedIds.begin(), run.unpreparedIds.end(), nodeId) != run.unpreparedIds.end())
                run.retryNow = 1;
            // Released on refusal too, so a refused state is not offered again.
            held.blob.clear();
            held.sent = 0;
        }
    }
    pendingStateCount.store(waiting, std::memory_order_relaxed);
}

void PluginHost::collectWindowReports(std::vector<std::string>& out) {
    out.clear();
    std::vector<WindowReport> reports;
    for (PluginRun& run : runs) {
        if (!run.link || run.nodes.empty()) continue;
        uint32_t lost = 0;
        run.link->readWindowReports(reports, lost);
        const uint32_t first = run.nodes.front().nodeId;
        for (const WindowReport& report : reports) {
            // Id 0 stands for the run's first node. An id the run does not hold is printed as it
            // is, with the first node's pluginRef.
            const uint32_t nodeId = report.nodeId != 0 ? report.nodeId : first;
            const int i = nodeIndex(run, nodeId);
            out.push_back(formatWindowReport(nodeId, run.nodes[i >= 0 ? size_t(i) : 0].pluginRef, report));
        }
        if (lost > 0)
            out.push_back("[vocari-engine] plugin node " + std::to_string(first) + ": " + std::to_string(lost) +
                          " window report(s) from its process were lost");
    }
}
