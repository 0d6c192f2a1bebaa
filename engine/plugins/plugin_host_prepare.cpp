// Re-preparing hosted runs when their channel's block or channel count
// changes, and retrying nodes that failed to prepare at a growing interval.
// Children are asked with the plugin host mutex released; their links stay
// pinned meanwhile so no retirement can free them.
#include <algorithm>
#include <chrono>

#include "engine/plugins/plugin_host.h"
#include "engine/plugins/plugin_host_lines.h"

namespace {

constexpr int64_t kMsNs = 1'000'000;
// Waits between same-size retries double from this value up to the cap: 100, 200, 400 and on to
// 25600, then 30000 ms.
constexpr int64_t kFirstRetryMs = 100;
constexpr int64_t kLongestRetryMs = 30000;

// One run's prepare request, copied out so that the child can be asked without touching runs.
// before and after hold the node ids that were unprepared ahead of the request and following it;
// comparing them tells which nodes were lost or regained.
struct PrepareJob {
    WorkerProcessLink* link = nullptr;
    uint32_t channel = 0;
    uint8_t isSegment = 0;
    uint8_t isRun = 0;
    uint8_t sameSizeRetry = 0;
    uint8_t ok = 0;
    uint32_t firstNode = 0;
    int32_t newBlock = 0, newChannels = 0, oldBlock = 0, oldChannels = 0;
    std::vector<uint32_t> before, after;
    std::vector<uint64_t> afterDigests;
    uint32_t afterSequence = 0;
};

bool contains(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

PreparedRun linedRun(const PrepareJob& job) { return {job.firstNode, job.isRun != 0, job.isSegment != 0, job.channel}; }

// A size change reports every node unprepared at the new size; a same-size retry reports only
// changes, so repeated failures stay silent. With before {5} and after {5, 6}, a retry prints node
// 6 alone and a size change prints both.
void printJobLines(const PrepareJob& job) {
    const PreparedRun run = linedRun(job);
    const PreparedSize to{job.newBlock, job.newChannels};
    if (!job.sameSizeRetry) printRunReprepared(run, {job.oldBlock, job.oldChannels}, to);
    for (uint32_t id : job.after)
        if (!job.sameSizeRetry || !contains(job.before, id)) printNodeNotReprepared(run, id, to);
    for (uint32_t id : job.before)
        if (!contains(job.after, id)) printNodeReprepared(run, id, to);
}

}  // namespace

// Makes the run's unprepared list and node states match one outcome. ids and digests run in
// parallel; a digest missing from a shorter list becomes 0, meaning unknown. prepareStates shares
// its indexes with nodes.
void PluginHost::applyPrepareOutcome(PluginRun& run, const std::vector<uint32_t>& ids,
                                     const std::vector<uint64_t>& digests, uint32_t prepareSequence) {
    run.unpreparedIds.clear();
    std::vector<bool> marked(run.prepareStates.size(), false);
    for (size_t k = 0; k < ids.size(); ++k) {
        // Without a segment the run has one outcome for all its nodes, kept at index 0.
        int i = 0;
        if (run.isSegment()) {
            i = nodeIndex(run, ids[k]);
            if (i < 0) continue;
        } else if (run.prepareStates.empty()) {
            continue;
        }
        marked[size_t(i)] = true;
        run.unpreparedIds.push_back(run.nodes[size_t(i)].nodeId);
        NodePrepareState& state = run.prepareStates[size_t(i)];
        const uint64_t digest = k < digests.size() ? digests[k] : 0;
        state.unprepared = 1;
        state.unpreparedDigest = digest;
        state.outcomeSequence = prepareSequence;
        if (!state.checkPending) continue;
        // A state read at this outcome's sequence can now be compared: a different digest means
        // the state is not the one that failed, so a retry is asked for.
        if (state.checkSequence == prepareSequence) {
            if (digest != 0 && state.checkDigest != digest) run.retryNow = 1;
            state.checkPending = 0;
        } else if (int32_t(state.checkSequence - prepareSequence) < 1) {
            // The signed difference keeps the order across wraparound. A check older than this
            // outcome is dropped; one at sequence 9 against outcome 8 gives 1 and stays pending
            // for a later outcome.
            state.checkPending = 0;
        }
    }
    // Nodes not listed are prepared, so a check left over for them has nothing to decide.
    for (size_t i = 0; i < marked.size(); ++i)
        if (!marked[i]) run.prepareStates[i].unprepared = run.prepareStates[i].checkPending = 0;
}

// Works in three steps: pick jobs and pin their links, ask the children with the lock released,
// then lock again and record the outcomes. Returns how many runs took a new size or regained a
// node. waiting counts the runs held back by their deadline, refused, or left with unprepared
// nodes.
int PluginHost::reprepareAll(const ChannelFormatFunction& format, uint32_t* waiting,
                             std::unique_lock<std::mutex>* lock, int64_t now) {
    if (waiting) *waiting = 0;
    if (!format) return 0;
    if (now == 0)
        now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    const auto wait = [&] {
        if (waiting) ++*waiting;
    };
    std::vector<PrepareJob> jobs;
    std::vector<uint32_t> listed;
    for (PluginRun& run : runs) {
        if (!run.link || run.channel < 0) continue;
        WorkerProcessLink& link = *run.link;
        const uint32_t firstNode = run.nodes.empty() ? 0 : run.nodes.front().nodeId;
        if (link.takeLoadUnprepared(listed)) {
            const PreparedRun lined{firstNode, run.nodes.size() >= 2, run.isSegment(), uint32_t(run.channel)};
            for (uint32_t id : listed)
                printNodeUnpreparedAtLoad(lined, id,
                                          {int32_t(link.preparedBlock()), int32_t(link.preparedChannels())});
            applyPrepareOutcome(run, listed, link.unpreparedDigests(), 0);
            run.retryBackoffMs = kFirstRetryMs;
            run.retryDeadline = now + kFirstRetryMs * kMsNs;
        }
        int block = 0, channels = 0;
        format(run.channel, block, channels);
        const bool hasUnprepared = !link.unpreparedIds().empty();
        // With no usable format for the channel, a run is asked only if it has unprepared nodes,
        // and then at the size it already has.
        if (block < 1 || channels < 1) {
            if (!hasUnprepared) continue;
            block = int(link.preparedBlock());
            channels = int(link.preparedChannels());
            if (block < 1 || channels < 1) continue;
        }
        const bool sameSize = uint32_t(block) == link.preparedBlock() && uint32_t(channels) == link.preparedChannels();
        if (sameSize) {
            if (!hasUnprepared) continue;
            // The deadline holds back same-size retries only, and retryNow overrides it.
            if (!run.retryNow && now < run.retryDeadline) {
                wait();
                continue;
            }
        }
        // Cleared before the request, so that a flag raised while the lock is released survives to
        // the next call.
        run.retryNow = 0;
        // Tells applyStateRead that the last outcome is about to be replaced, so it parks its
        // check instead of deciding.
        run.prepareInFlight = 1;
        PrepareJob job;
        job.link = &link;
        job.channel = uint32_t(run.channel);
        job.isSegment = run.isSegment();
        job.isRun = run.nodes.size() >= 2;
        job.sameSizeRetry = sameSize;
        job.firstNode = firstNode;
        job.newBlock = block;
        job.newChannels = channels;
        job.oldBlock = int32_t(link.preparedBlock());
        job.oldChannels = int32_t(link.preparedChannels());
        job.before = link.unpreparedIds();
        pin(&link);
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) return 0;

    const bool released = lock && lock->owns_lock();
    if (released) lock->unlock();
    for (PrepareJob& job : jobs) {
        job.ok = job.link->prepare(uint32_t(job.newBlock), uint32_t(job.newChannels));
        job.after = job.link->unpreparedIds();
        job.afterDigests = job.link->unpreparedDigests();
        job.afterSequence = job.link->unpreparedSequence();
    }
    if (released) lock->lock();

    int count = 0;
    for (PrepareJob& job : jobs) {
        unpin(job.link);
        // runs may have changed while unlocked, so no reference from the first loop is reused. The
        // run is found again by its link, and skipped if it is gone.
        auto it = std::find_if(runs.begin(), runs.end(), [&](const PluginRun& r) { return r.link.get() == job.link; });
        if (it == runs.end()) continue;
        PluginRun& run = *it;
        run.prepareInFlight = 0;
        if (!job.ok) {
            wait();
            printRunNotReprepared(linedRun(job), {job.newBlock, job.newChannels}, {job.oldBlock, job.oldChannels});
            applyPrepareOutcome(run, job.after, job.afterDigests, job.afterSequence);
            continue;
        }
        bool regained = false, newlyUnprepared = false;
        for (uint32_t id : job.before) regained = regained || !contains(job.after, id);
        for (uint32_t id : job.after) newlyUnprepared = newlyUnprepared || !contains(job.before, id);
        if (!job.sameSizeRetry || regained) ++count;
        printJobLines(job);
        if (!job.after.empty()) wait();
        if (job.after.empty()) {
            run.retryBackoffMs = 0;
            run.retryDeadline = 0;
        } else if (!job.sameSizeRetry || newlyUnprepared) {
            run.retryBackoffMs = kFirstRetryMs;
            run.retryDeadline = now + kFirstRetryMs * kMsNs;
        } else {
            run.retryBackoffMs =
                run.retryBackoffMs < kFirstRetryMs ? kFirstRetryMs : std::min(run.retryBackoffMs * 2, kLongestRetryMs);
            // Counted from the time taken at entry, so the time spent in prepare is part of the
            // wait.
            run.retryDeadline = now + run.retryBackoffMs * kMsNs;
        }
        // May set retryNow, which lets the next call pass the deadline just set.
        applyPrepareOutcome(run, job.after, job.afterDigests, job.afterSequence);
    }
    return count;
}
